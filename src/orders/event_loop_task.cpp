// Asking a connection's event-loop task whether it has ended, and ending it.
#include "event_loop_task.hpp"

namespace halvi::mqtt {

bool EventLoopTask::ended() const { return !control_ || control_->ended.load(); }

void EventLoopTask::cancel() {
  if (!control_ || control_->cancel_requested.exchange(true)) return;
  control_->post([c = control_] {
    if (!c->ended) c->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace halvi::mqtt
