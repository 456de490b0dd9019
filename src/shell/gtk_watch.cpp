// The watch over a page that stops running scripts: the signs that it is
// stuck, the page's own dialogs that pause it, and the timer that ends a
// stuck page's process.
#include <algorithm>
#include <string_view>

#include "gtk_internal.hpp"
#include "logging.hpp"

namespace halvi::gtk {
namespace {

using logging::shell_target;

}  // namespace

// WebKit finds a process not answering only when it waits for it (input,
// closing); a delivery the page has not run is the program's own sign.
// Either, held for the limit while the page shows no dialog of its own,
// ends the process, and the recovery loads the page again.
void WebWindow::on_responsive_changed() {
  if (webkit_web_view_get_is_web_process_responsive(view_))
    unresponsive_since_.reset();
  else if (!unresponsive_since_)
    unresponsive_since_ = std::chrono::steady_clock::now();
  watch();
}

void WebWindow::on_script_dialog() {
  dialog_open_ = true;
  dialog_followed_ = false;
  watch();
  // The engine puts its dialog into the view once this signal is handled;
  // its end is the end of the wait for a person.
  auto weak = weak_from_this();
  post([weak] {
    auto self = weak.lock();
    if (!self || !self->alive() || !self->dialog_open_) return;
    gtk_container_forall(
        GTK_CONTAINER(self->view_),
        [](GtkWidget* child, gpointer data) {
          auto* w = static_cast<WebWindow*>(data);
          if (w->dialog_followed_ ||
              std::string_view(G_OBJECT_TYPE_NAME(child)).find("Dialog") == std::string_view::npos)
            return;
          w->dialog_followed_ = true;
          g_signal_connect_data(
              child, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer held) {
                if (auto me = static_cast<WeakWindow*>(held)->lock(); me && me->alive()) me->on_dialog_closed();
              }),
              new WeakWindow(w->weak_from_this()),
              [](gpointer held, GClosure*) { delete static_cast<WeakWindow*>(held); }, GConnectFlags(0));
        },
        self.get());
  });
}

void WebWindow::on_dialog_closed() {
  dialog_open_ = false;
  dialog_followed_ = false;
  // The page has the whole limit again from now.
  auto now = std::chrono::steady_clock::now();
  if (delivery_since_) delivery_since_ = now;
  if (unresponsive_since_) unresponsive_since_ = now;
  watch();
}

std::optional<std::chrono::steady_clock::time_point> WebWindow::stuck_since() const {
  std::optional<std::chrono::steady_clock::time_point> since;
  for (const auto& t : {unresponsive_since_, delivery_since_})
    if (t && (!since || *t < *since)) since = t;
  return since;
}

// One timer at most; when it fires it looks again, so a page that keeps
// answering costs one timer per limit, not one per delivery.
void WebWindow::watch() {
  auto since = stuck_since();
  if (dialog_open_ || process_gone_ || !alive()) {
    if (watch_timer_ != 0) g_source_remove(std::exchange(watch_timer_, 0));
    return;
  }
  if (!since || watch_timer_ != 0) return;
  auto left = *since + host_.unresponsive_page_limit() - std::chrono::steady_clock::now();
  auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count()) + 1;
  watch_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms),
      [](gpointer weak) -> gboolean {
        if (auto self = static_cast<WeakWindow*>(weak)->lock(); self && self->alive()) {
          self->watch_timer_ = 0;
          self->on_watch_timer();
        }
        return G_SOURCE_REMOVE;
      },
      new WeakWindow(weak_from_this()), delete_weak);
}

void WebWindow::on_watch_timer() {
  auto since = stuck_since();
  const auto limit = host_.unresponsive_page_limit();
  if (!since || dialog_open_ || process_gone_) return;
  if (std::chrono::steady_clock::now() - *since < limit) {
    watch();
    return;
  }
  logging::get(shell_target)
      ->warn("window {}: the page has not answered for {} ms, ending its process", spec_.label, limit.count());
  ending_stuck_process_ = true;
  webkit_web_view_terminate_web_process(view_);
}

}  // namespace halvi::gtk
