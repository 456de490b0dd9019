// GCC 12 at -O2 sees through Asio's coroutine-frame operator new to the
// aligned_alloc inside it and warns that the frame's operator delete does not
// match; the two are a pair (the delete ends in free).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "mqtt.hpp"

#include <fmt/format.h>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <limits>
#include <mutex>
#include <span>

#include "logging.hpp"
#include "number.hpp"
#include "print.hpp"
#include "record.hpp"
#include "sync.hpp"
#include "telemetry.hpp"
#include "trust.hpp"
#include "unicode.hpp"
#include "url.hpp"

namespace halvi {
namespace mqtt {
namespace {

// Looks up the logger on each call; logging::get creates it on first use.
auto log() { return logging::get(logging::mqtt_target); }

// Process-wide timing values: timing() copies them out and set_timing replaces them whole, both
// under the holder's lock.
Locked<Timing> current_timing;

// An absent field reads as an empty string, so every credential is optional; a present value that
// is not a string is an error.
Result<std::string> read_text(const Json* value) {
  if (value == nullptr) return std::string();
  return record::read_string(*value);
}

// Accepts either an object or a one-element array; a missing topic is reported as a length error
// for the array form and a missing field for the object form.
Result<TopicRef> read_topic_ref(const Json& value) {
  auto fields = record::Fields::open(value, "struct TopicRef", 1);
  if (!fields.ok()) return std::move(fields).take_error();
  const Json* topic = fields->get("topic", 0);
  if (topic == nullptr) {
    if (fields->is_array()) return record::invalid_length(0, "struct TopicRef with 1 element");
    return record::missing_field("topic");
  }
  auto text = record::read_string(*topic);
  if (!text.ok()) return std::move(text).take_error();
  return TopicRef{std::move(text).value()};
}

}  // namespace

Timing timing() { return current_timing.copy(); }

void set_timing(Timing t) { *current_timing.lock() = t; }

// ---------------------------------------------------------------------------
// Reading the connect request

Result<Credentials> read_credentials(const Json& value) {
  auto fields = record::Fields::open(value, "struct Credentials", 3);
  if (!fields.ok()) return std::move(fields).take_error();
  Credentials c;
  struct Field {
    const char* key;
    std::size_t index;
    std::string Credentials::*member;
  };
  // An object is read in its keys' byte order, an array in field order.
  static constexpr Field by_index[] = {
      {"clientId", 0, &Credentials::client_id},
      {"username", 1, &Credentials::username},
      {"password", 2, &Credentials::password},
  };
  // Keys in byte order, matching how nlohmann stores them. When several values are bad, the first
  // in this order is the one reported: an object with a bad password and a bad username reports
  // the password.
  static constexpr Field by_key[] = {
      {"clientId", 0, &Credentials::client_id},
      {"password", 2, &Credentials::password},
      {"username", 1, &Credentials::username},
  };
  for (const Field& f : fields->is_array() ? std::span<const Field>(by_index) : std::span<const Field>(by_key)) {
    auto text = read_text(fields->get(f.key, f.index));
    if (!text.ok()) return std::move(text).take_error();
    c.*f.member = std::move(text).value();
  }
  return c;
}

// Stops at the first bad element and returns its error; an empty array gives an empty list.
Result<std::vector<TopicRef>> read_topic_refs(const Json& value) {
  if (!value.is_array()) return record::invalid_type(value, "a sequence");
  std::vector<TopicRef> refs;
  refs.reserve(value.size());
  for (const Json& element : value) {
    auto ref = read_topic_ref(element);
    if (!ref.ok()) return std::move(ref).take_error();
    refs.push_back(std::move(ref).value());
  }
  return refs;
}

// The array form must reach element 3 (settings); in the object form only settings is required.
// Other absent fields keep their defaults, and the port is kept as raw JSON for details_port to
// read.
Result<Details> read_details(const Json& value) {
  auto fields = record::Fields::open(value, "struct Details", 6);
  if (!fields.ok()) return std::move(fields).take_error();
  Details d;
  bool have_settings = false;

  // Absent fields are skipped; every other key is read into its member, and a read error stops the
  // whole record.
  auto read_field = [&](std::string_view key, std::size_t index) -> Status {
    const Json* v = fields->get(key, index);
    if (v == nullptr) return ok();
    if (key == "host" || key == "hostAddress" || key == "topic") {
      auto text = record::read_string(*v);
      if (!text.ok()) return std::move(text).take_error();
      (key == "host" ? d.host : key == "hostAddress" ? d.host_address : d.topic) = std::move(text).value();
    } else if (key == "port") {
      // Any JSON type is accepted here; details_port decides later what it means.
      d.port = *v;
    } else if (key == "settings") {
      auto c = mqtt::read_credentials(*v);
      if (!c.ok()) return std::move(c).take_error();
      d.settings = std::move(c).value();
      have_settings = true;
    } else if (key == "subscribe") {
      auto refs = mqtt::read_topic_refs(*v);
      if (!refs.ok()) return std::move(refs).take_error();
      d.subscribe = std::move(refs).value();
    }
    return ok();
  };

  if (fields->is_array()) {
    static constexpr std::string_view order[] = {"host", "hostAddress", "port", "settings", "topic", "subscribe"};
    for (std::size_t i = 0; i < 6; ++i) {
      // Checked only on reaching index 3, so elements 0 to 2 are read first: a 3-element array
      // with a non-string host reports the host error, not the length.
      if (i == 3 && fields->array_size() <= 3) return record::invalid_length(3, "struct Details with 6 elements");
      auto s = read_field(order[i], i);
      if (!s.ok()) return std::move(s).take_error();
    }
  } else {
    // Byte order of the keys, so "subscribe" is read before "topic" even though its index is
    // higher.
    static constexpr std::pair<std::string_view, std::size_t> keys[] = {
        {"host", 0}, {"hostAddress", 1}, {"port", 2}, {"settings", 3}, {"subscribe", 5}, {"topic", 4}};
    for (auto [key, index] : keys) {
      auto s = read_field(key, index);
      if (!s.ok()) return std::move(s).take_error();
    }
    // Needed only here, because the array form's length check already guarantees element 3.
    if (!have_settings) return record::missing_field("settings");
  }
  return d;
}

// Integers keep their low 16 bits: 1883 stays 1883, 65537 becomes 1, and 65536 becomes 0 and so
// falls back to default_port. Negative numbers, floats and other types give default_port. A string
// is trimmed and parsed as decimal with 65535 as the limit, so " 1883 " gives 1883.
std::uint16_t details_port(const Details& details) {
  const Json& p = details.port;
  auto low16 = [](std::uint64_t v) -> std::uint16_t {
    auto port = static_cast<std::uint16_t>(v & 0xFFFF);
    return port == 0 ? default_port : port;
  };
  if (p.is_number_unsigned()) return low16(p.get<std::uint64_t>());
  if (p.is_number_integer()) {
    auto v = p.get<std::int64_t>();
    return v < 0 ? default_port : low16(static_cast<std::uint64_t>(v));
  }
  if (p.is_string()) {
    auto value = number::parse_decimal(unicode::trim(p.get_ref<const std::string&>()),
                                       std::numeric_limits<std::uint16_t>::max());
    return value && *value != 0 ? static_cast<std::uint16_t>(*value) : default_port;
  }
  return default_port;
}

std::string clean_topic(std::string_view topic) { return std::string(unicode::trim(topic)); }

// The single topic comes first, then the subscribe list in order. Blank topics are dropped, but
// duplicates are kept; connect removes them when it builds the topic set.
std::vector<std::string> details_topics(const Details& details) {
  std::vector<std::string> topics;
  auto add = [&topics](std::string_view candidate) {
    auto t = clean_topic(candidate);
    if (!t.empty()) topics.push_back(std::move(t));
  };
  add(details.topic);
  for (const auto& ref : details.subscribe) add(ref.topic);
  return topics;
}

std::string broker_host(const Details& details) {
  std::string_view address = unicode::trim(details.host_address);
  if (!address.empty()) return std::string(address);
  std::string_view host = unicode::trim(details.host);
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos) {
    host.remove_prefix(scheme_end + 3);
    if (auto second = host.find("://"); second != std::string_view::npos) host = host.substr(0, second);
  }
  if (auto cut = host.find_first_of("/:"); cut != std::string_view::npos) host = host.substr(0, cut);
  return std::string(host);
}

// ---------------------------------------------------------------------------
// The first-result signal

using SignalChannel = asio::experimental::concurrent_channel<void(asio::error_code, FirstResult)>;

// Shared by one sender and one receiver. The channel holds one value, so a send succeeds even
// before anyone waits.
struct FirstResultSender::State {
  explicit State(const asio::any_io_executor& ex) : channel(ex, 1) {}
  SignalChannel channel;
  // The task that sends on it: a refusal ends that task, so it counts as
  // ended from the moment the refusal is sent.
  std::shared_ptr<EventLoopTask::Control> task;
};

// Closes this sender's own channel first, so its receiver wakes with nothing instead of waiting
// out the timeout.
FirstResultSender& FirstResultSender::operator=(FirstResultSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

FirstResultSender::~FirstResultSender() { close(); }

// Clears state_ while closing, so close and send act on a channel at most once.
void FirstResultSender::close() {
  if (state_) std::exchange(state_, nullptr)->channel.close();
}

}  // namespace mqtt

struct mqtt::EventLoopTask::Control {
  explicit Control(asio::any_io_executor ex) : strand_(std::move(ex)) {}

  // Runs `fn` on the task's strand, unless the task is gone.
  template <class F>
  void post(F fn) {
    std::lock_guard l(mutex_);
    if (strand_) asio::post(*strand_, std::move(fn));
  }
  // The task's frame lets go of the strand when it is destroyed, so that no
  // executor outlives the runtime it belongs to.
  void forget_strand() {
    std::lock_guard l(mutex_);
    strand_.reset();
  }

  asio::cancellation_signal signal;  // emitted on the strand only
  std::atomic<bool> ended{false};
  std::atomic<bool> cancel_requested{false};

 private:
  std::mutex mutex_;
  std::optional<asio::any_io_executor> strand_;
};

namespace mqtt {

void FirstResultSender::attach_task(std::shared_ptr<EventLoopTask::Control> task) {
  if (state_) state_->task = std::move(task);
}

// Only the first send on a sender has any effect. A failure marks the task ended before it is
// delivered, so a connect with the same key that arrives next starts a new connection instead of
// reusing this one. If the receiver is gone, the value is dropped.
void FirstResultSender::send(FirstResult result) {
  if (!state_) return;
  auto state = std::exchange(state_, nullptr);
  if (result.failure && state->task) state->task->ended = true;
  (void)state->channel.try_send(asio::error_code(), std::move(result));
}

// Closing makes any later send fail at once instead of leaving its value in the channel.
FirstResultReceiver::~FirstResultReceiver() {
  if (state_) state_->channel.close();
}

// Races the receive against a timer. The timer winning, or the channel closing, gives nullopt;
// only a value that arrives in time is returned.
Task<std::optional<FirstResult>> FirstResultReceiver::wait(std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto token = asio::experimental::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto r = co_await (state_->channel.async_receive(token) || timer.async_wait(token));
  if (r.index() == 0) {
    auto& [ec, value] = std::get<0>(r);
    if (!ec) co_return std::move(value);
  }
  co_return std::nullopt;
}

std::pair<FirstResultSender, FirstResultReceiver> make_first_result_signal(const asio::any_io_executor& ex) {
  auto state = std::make_shared<FirstResultSender::State>(ex);
  return {FirstResultSender(state), FirstResultReceiver(state)};
}

// ---------------------------------------------------------------------------
// The slot and the task handle

bool EventLoopTask::ended() const { return !control_ || control_->ended.load(); }

// The exchange makes only the first cancel act. The emit is posted to the strand, where the signal
// may be emitted, and is skipped if the task ended first or has already let go of the strand.
void EventLoopTask::cancel() {
  if (!control_ || control_->cancel_requested.exchange(true)) return;
  control_->post([c = control_] {
    if (!c->ended) c->signal.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace mqtt

// The Guard holds the mutex for as long as it lives and gives access to the connection slot.
Task<MqttSlot::Guard> MqttSlot::lock() {
  auto held = co_await mutex_.lock();
  co_return Guard(std::move(held), &connection_);
}

// Returns nullopt at once when the slot is held, without waiting.
std::optional<MqttSlot::Guard> MqttSlot::try_lock() {
  auto held = mutex_.try_lock();
  if (!held) return std::nullopt;
  return Guard(std::move(held), &connection_);
}

namespace mqtt {

// When the slot is busy, returns the empty snapshot (not connected, no topics).
MqttSnapshot snapshot(MqttSlot& slot) {
  auto held = slot.try_lock();
  if (!held) return {};
  return snapshot(*held);
}

// Takes the status lock and then the topic lock, so the flag and the topics are read together.
MqttSnapshot snapshot(MqttSlot::Guard& held) {
  if (!*held) return {};
  MqttConnection& c = **held;
  MqttSnapshot out;
  auto flag = c.status->lock();
  auto set = c.topics->lock();
  out.connected = *flag;
  out.topics.assign(set->begin(), set->end());
  return out;
}

// ---------------------------------------------------------------------------
// Connecting

Task<Result<std::string>> connect(OrderHandle owner, Details details) {
  OrderParts parts = owner->order_parts();
  std::string host = broker_host(details);
  // A blank host or client id fails before the slot is locked.
  if (host.empty() || details.settings.client_id.empty()) co_return fail(std::string(incomplete_text));
  std::uint16_t port = details_port(details);
  // The key holds host, port and all three credentials, for example "h:1883|id|u|p", so any
  // changed credential forces a new connection.
  std::string key = fmt::format("{}:{}|{}|{}|{}", host, port, details.settings.client_id, details.settings.username,
                                details.settings.password);
  std::vector<std::string> topics = details_topics(details);

  std::optional<FirstResultReceiver> receiver;
  {
    auto slot = co_await parts.state.slot.lock();
    std::optional<MqttConnection>& current = *slot;

    // Same key and a live task: only topics not yet in the set are subscribed, and the call
    // returns without waiting for a first result.
    if (current && current->key == key && !current->task.ended()) {
      for (const auto& topic : topics) {
        bool added = false;
        {
          auto set = current->topics->lock();
          added = set->insert(topic).second;
        }
        // The subscribe result is ignored; the topic stays in the set either way.
        if (added) (void)co_await current->client.subscribe(topic, 1);
      }
      co_return std::string(already_connected_text);
    }

    // The old connection is taken out of the slot, disconnected and its task cancelled, all while
    // the slot stays locked, so no other caller sees it half torn down.
    if (current) {
      MqttConnection old = std::move(*current);
      current.reset();
      (void)co_await old.client.disconnect();
      old.task.cancel();
    }

    ClientOptions options;
    options.client_id = details.settings.client_id;
    options.host = host;
    options.port = port;
    options.username = details.settings.username;
    options.password = details.settings.password;
    // Read at call time, so set_timing affects only connections made after it.
    options.connect_timeout = timing().connack_timeout;
    Client client = create_client(std::move(options), parts.runtime.lookups());

    // Building the std::set removes duplicate topics.
    auto set = std::make_shared<TopicSet>(std::set<std::string>(topics.begin(), topics.end()));
    auto status = std::make_shared<ConnStatus>();
    asio::any_io_executor ex = co_await asio::this_coro::executor;
    auto signal = make_first_result_signal(ex);
    receiver.emplace(std::move(signal.second));
    EventLoopTask task =
        spawn_event_loop(owner, std::move(client.driver), host, client.sender, set, status, std::move(signal.first));
    current = MqttConnection{std::move(key), std::move(client.sender), set, status, std::move(task)};
  }

  // The slot lock was released when the block above ended, so other calls can use the slot during
  // this wait. A timeout gives not_reached_text; a reported failure gives its own text.
  auto result = co_await receiver->wait(timing().first_result_wait);
  if (!result) co_return fail(std::string(not_reached_text));
  if (result->failure) co_return fail(std::move(*result->failure));
  co_return std::string(connected_text);
}

// The topic joins the set even if this request fails, so the next ConnAck subscribes it again.
Task<Status> subscribe(OrderHandle owner, std::string topic) {
  auto slot = co_await owner->order_parts().state.slot.lock();
  if (!*slot) co_return fail(std::string(not_connected_text));
  MqttConnection& c = **slot;
  {
    auto set = c.topics->lock();
    set->insert(topic);
  }
  co_return co_await c.client.subscribe(std::move(topic), 1);
}

// ---------------------------------------------------------------------------
// The event loop

namespace {

// A refused login reloads the main page, which fetches new details, at most
// this often.
constexpr std::chrono::hours login_refused_reload_interval{3};
// An order connection down for longer than this is reported.
constexpr std::chrono::minutes down_report_after{10};

// Lets go of the strand when the frame is destroyed, whether it returned, threw or was cancelled.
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

// Marks the task ended. An exception is logged only when no cancel was requested, so cancellation
// stays quiet.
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
  // attach_task lets a refused login mark this task ended at the moment it is reported.
  auto control = std::make_shared<EventLoopTask::Control>(strand);
  first_result.attach_task(control);
  // The cancellation slot ties signal.emit to the frame, and the completion handler runs on the
  // same strand.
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
  // The wait doubles after each error and is capped: with a cap of 60 the waits go 1, 2, 4, 8, 16,
  // 32, 60, 60 units. A ConnAck resets it to 1.
  std::uint32_t backoff_secs = 1;
  std::optional<clock::SteadyTime> down_since;
  FirstResultSender first = std::move(first_result);

  for (;;) {
    PollResult polled = co_await driver.poll();

    if (auto* event = std::get_if<Event>(&polled)) {
      // Resets the backoff and the down timer, then subscribes again to a copy of the whole topic
      // set, taken under its lock.
      if (event->kind == Event::Kind::ConnAck) {
        backoff_secs = 1;
        status->set(true);
        log()->info("mqtt: connected to {}", host);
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
        // Has effect only on the first ConnAck; later ones find the sender already used.
        first.send(FirstResult{});
        owner->connection_changed();
      } else {
        handle_message(owner, event->topic, event->payload);
      }
      continue;
    }

    auto& error = std::get<ClientError>(polled);
    // Calls connection_changed only on a change from connected to not connected.
    if (status->exchange(false)) owner->connection_changed();

    // A refused login ends the task for good. It reports the failure (which also marks the task
    // ended) and does not retry.
    if (error.connack_code == connack_bad_user_name_or_password || error.connack_code == connack_not_authorized) {
      log()->warn("mqtt: login refused, waiting for new details");
      telemetry::report("mqtt-login-refused", login_refused_text);
      first.send(FirstResult{std::string(login_refused_text)});
      {
        auto last = owner->order_parts().state.last_reload.lock();
        auto now = clock::steady_now();
        // Reloads if there was never a reload, or if the last one was at least three hours ago.
        if (!*last || now - **last >= login_refused_reload_interval) {
          *last = now;
          owner->reload_main_page();
        }
      }
      co_return;
    }

    log()->info("mqtt: {}; retrying in {}s", error.text, backoff_secs);
    auto now = clock::steady_now();
    // Timing starts at the first error after a connect. Once it passes ten minutes, every further
    // error reports again until a ConnAck clears it.
    if (!down_since) down_since = now;
    if (now - *down_since > down_report_after)
      telemetry::report("mqtt-down-10min", fmt::format("Order connection down for over 10 minutes: {}", error.text));
    co_await sleep_for(backoff_secs * timing().backoff_unit);
    backoff_secs = backoff_secs * 2 >= backoff_cap_units ? backoff_cap_units : backoff_secs * 2;
  }
}

// ---------------------------------------------------------------------------
// Order messages

namespace {

// Returns nullptr for a value that is not an object and for a missing key.
const Json* member(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  return it == message.end() ? nullptr : &*it;
}

std::string text_member(const Json& message, const char* key) {
  const Json* v = member(message, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

// True only for a JSON boolean true; the string "true" counts as false.
bool switch_on(const Json& message, const char* key) {
  const Json* v = member(message, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

// Any JSON number is read as a double; otherwise the fallback is used.
double size_member(const Json& message, const char* key, double fallback) {
  const Json* v = member(message, key);
  return v != nullptr && v->is_number() ? v->get<double>() : fallback;
}

void machine_notification(OrderHost& host, const Json& message, const std::string& title, const std::string& type) {
  if (type == "popupall") {
    const Json* options = member(message, "options");
    // Width and height come from "options", 800 by 600 by default; if options is not an object,
    // both fall back.
    Json copy = options != nullptr ? *options : Json::object();
    host.open_popup(title, message_url(message), true, size_member(copy, "width", 800),
                    size_member(copy, "height", 600));
  } else if (type == "notification") {
    host.notify(title, text_member(message, "message"));
  } else if (type == "popup") {
    const Json* on_top = member(message, "alwaysOnTop");
    // Stays on top unless alwaysOnTop is exactly the boolean false.
    bool always_on_top = !(on_top != nullptr && on_top->is_boolean() && !on_top->get<bool>());
    host.open_popup(title, text_member(message, "url"), always_on_top, size_member(message, "width", 450),
                    size_member(message, "height", 450));
  } else if (type == "message") {
    host.show_message_dialog(text_member(message, "messageType"), title, text_member(message, "message"),
                             text_member(message, "subtitle"));
  } else {
    log()->debug("mqtt: unknown machine notification type {}", type);
  }
}

}  // namespace

std::string message_url(const Json& message) { return text_member(message, "url"); }

Task<> print_job_task(print::PrintHandle printer, print::PrintJob job) {
  // The job logs, counts, reports and emits its own outcome.
  (void)co_await print::print_job(std::move(printer), std::move(job));
}

// Nothing waits for the job; the runtime runs it.
void spawn_print_job(const OrderHandle& owner, print::PrintJob job) {
  Runtime& runtime = owner->order_parts().runtime;
  runtime.spawn(print_job_task(owner->print_host(), std::move(job)));
}

// Adds ui=2 only to a trusted address whose path is /api/order/notification and that has no ui
// parameter yet. A query "id=5" becomes "id=5&ui=2", and a missing or empty query becomes "ui=2".
// Any other address comes back unchanged.
std::string popup_address(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed.ok()) return std::string(address);
  url::Url u = std::move(parsed).value();
  if (!is_trusted_url(u) || u.pathname() != "/api/order/notification") return std::string(address);
  if (u.query)
    for (const auto& pair : url::form_decode(*u.query))
      if (pair.first == "ui") return std::string(address);
  if (u.query && !u.query->empty())
    *u.query += "&ui=2";
  else
    u.query = "ui=2";
  return u.href();
}

void handle_message(const OrderHandle& owner, std::string_view topic, std::string_view payload) {
  // Documents nested deeper than the reader takes come back discarded too.
  Json message = parse_or_discarded(payload);
  if (message.is_discarded()) {
    log()->debug("mqtt: non-JSON message on {}", topic);
    return;
  }

  // The page gets {data:{data:message, success:true, topic}, success:true}.
  Json envelope = Json::object();
  envelope["data"] = message;
  envelope["success"] = true;
  envelope["topic"] = std::string(topic);
  Json event = Json::object();
  event["data"] = std::move(envelope);
  event["success"] = true;

  OrderParts parts = owner->order_parts();
  *parts.activity.last_message_at.lock() = clock::system_now();

  // Topics are matched by substring, so one message can take several of the branches below.
  if (topic.find("print") != std::string_view::npos) {
    auto job = print::read_print_job(message);
    if (!job.ok())
      log()->warn("mqtt: bad print job on {}: {}", topic, job.error());
    else
      spawn_print_job(owner, std::move(job).value());
  }

  // The order is counted and notified only if heading and subheading are both non-empty strings. A
  // popup also needs a string url and popups turned on.
  if (topic.find("customer-order-placed") != std::string_view::npos) {
    owner->emit_to_main("mqtt-message", event);
    std::string heading = text_member(message, "heading");
    if (member(message, "subheading") != nullptr) {
      std::string subheading = text_member(message, "subheading");
      if (!heading.empty() && !subheading.empty()) {
        {
          auto stats = activity::lock_today_stats(parts.activity);
          stats->orders += 1;
        }
        owner->notify(heading, subheading);
        bool popups = owner->order_popups_enabled();
        const Json* address = member(message, "url");
        if (address != nullptr && address->is_string() && popups)
          owner->open_popup(heading, popup_address(address->get_ref<const std::string&>()), true, 450, 450);
      }
    }
  }

  if (topic.find("client-machine-notification") != std::string_view::npos) {
    owner->emit_to_main("mqtt-message", event);
    std::string title = text_member(message, "title");
    if (member(message, "type") != nullptr) {
      std::string type = text_member(message, "type");
      if (!type.empty() && !title.empty()) machine_notification(*owner, message, title, type);
    }
  }

  // An exact match. hardReload takes precedence over restartApplication.
  if (topic == "systemnotification") {
    if (switch_on(message, "hardReload")) {
      owner->reload_main_page();
    } else if (switch_on(message, "restartApplication")) {
      // The shell ends the program and starts it again; nothing more here.
      owner->restart();
      return;
    }
  }

  // Sent for every parsed message, unless a restart returned above.
  owner->emit_to_main("subscribe-mqtt-message", event);
}

}  // namespace mqtt

}  // namespace halvi
