// Spawning a connection's event loop on its own strand, and the loop itself.
#include "mqtt_event_loop.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "clock.hpp"
#include "logging.hpp"
#include "mqtt_timing.hpp"
#include "order_messages.hpp"
#include "telemetry.hpp"

namespace halvi::mqtt {
namespace {

auto log() { return logging::get(logging::mqtt_target); }

// A refused login reloads the main page, which fetches new details, at most
// this often.
constexpr std::chrono::hours login_refused_reload_interval{3};
// An order connection down for longer than this is reported.
constexpr std::chrono::minutes down_report_after{10};

// A fault in the handling of one message costs that message alone: it is
// logged and reported, and the loop, with the connected flag the tray shows,
// goes on with the next one.
void handle_one_message(const OrderHandle& owner, const std::string& topic, std::string_view payload) {
  std::string why;
  try {
    handle_message(owner, topic, payload);
    return;
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  log()->error("mqtt: handling a message on {} failed: {}", topic, why);
  telemetry::report("mqtt-message-failed", fmt::format("Handling an order message failed: {}", why));
}

struct ForgetStrand {
  EventLoopTask::Control* control;
  ~ForgetStrand() { control->forget_strand(); }
};

Task<> event_loop_frame(std::shared_ptr<EventLoopTask::Control> control, OrderHandle owner, ConnectionDriver driver,
                        std::string host, RequestSender sender, std::shared_ptr<TopicSet> topics,
                        std::shared_ptr<ConnStatus> status, FirstResultSender first_result) {
  ForgetStrand forget{control.get()};
  co_await run_event_loop(std::move(owner), std::move(driver), std::move(host), std::move(sender), std::move(topics),
                          std::move(status), std::move(first_result));
}

void finish_event_loop(const std::shared_ptr<EventLoopTask::Control>& control, std::exception_ptr e) {
  control->ended = true;
  if (e && !control->cancel_requested) log_task_exception(e);
}

}  // namespace

EventLoopTask spawn_event_loop(OrderHandle owner, ConnectionDriver driver, std::string host, RequestSender sender,
                               std::shared_ptr<TopicSet> topics, std::shared_ptr<ConnStatus> status,
                               FirstResultSender first_result) {
  // A strand of its own: the driver's socket waits and wake-ups, and the
  // cancellation, all happen on it.
  asio::any_io_executor strand = asio::make_strand(owner->order_parts().runtime.io());
  auto control = std::make_shared<EventLoopTask::Control>(strand);
  first_result.attach_task(control);
  asio::co_spawn(strand,
                 event_loop_frame(control, std::move(owner), std::move(driver), std::move(host), std::move(sender),
                                  std::move(topics), std::move(status), std::move(first_result)),
                 asio::bind_cancellation_slot(
                     control->signal.slot(),
                     asio::bind_executor(strand, [control](std::exception_ptr e) { finish_event_loop(control, e); })));
  return EventLoopTask(control);
}

Task<> run_event_loop(OrderHandle owner, ConnectionDriver driver, std::string host, RequestSender sender,
                      std::shared_ptr<TopicSet> topics, std::shared_ptr<ConnStatus> status,
                      FirstResultSender first_result) {
  std::uint32_t backoff_secs = 1;
  std::optional<clock::SteadyTime> down_since;
  FirstResultSender first = std::move(first_result);

  for (;;) {
    PollResult polled = co_await driver.poll();

    if (auto* event = std::get_if<Event>(&polled)) {
      if (event->kind == Event::Kind::ConnAck) {
        backoff_secs = 1;
        status->set(true);
        log()->info("mqtt: connected to {}", logging::escaped(host));
        telemetry::add_breadcrumb("mqtt", "connected");
        down_since.reset();
        std::vector<std::string> copy;
        {
          auto set = topics->lock();
          copy.assign(set->begin(), set->end());
        }
        // One request for the whole set: it never waits for room in the
        // queue that only this task empties.
        (void)sender.subscribe_all_now(std::move(copy), 1);
        first.send(FirstResult{});
        owner->connection_changed();
      } else {
        handle_one_message(owner, event->topic, event->payload);
      }
      continue;
    }

    auto& error = std::get<ClientError>(polled);
    if (status->exchange(false)) owner->connection_changed();

    if (error.connack_code == connack_bad_user_name_or_password || error.connack_code == connack_not_authorized) {
      log()->warn("mqtt: login refused, waiting for new details");
      telemetry::report("mqtt-login-refused", login_refused_text);
      first.send(FirstResult{std::string(login_refused_text)});
      {
        auto last = owner->order_parts().state.last_reload.lock();
        auto now = clock::steady_now();
        if (!*last || now - **last >= login_refused_reload_interval) {
          *last = now;
          owner->reload_main_page();
        }
      }
      co_return;
    }

    log()->info("mqtt: {}; retrying in {}s", logging::escaped(error.text), backoff_secs);
    auto now = clock::steady_now();
    if (!down_since) down_since = now;
    if (now - *down_since > down_report_after)
      telemetry::report("mqtt-down-10min", fmt::format("Order connection down for over 10 minutes: {}", error.text));
    co_await sleep_for(backoff_secs * timing().backoff_unit);
    backoff_secs = backoff_secs * 2 >= backoff_cap_units ? backoff_cap_units : backoff_secs * 2;
  }
}

}  // namespace halvi::mqtt
