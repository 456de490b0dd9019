// The order connection: the connect request the POS sends, the one standing
// MQTT connection to the order server with its event loop, and the handling
// of the order server's messages.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json.hpp"
#include "mqtt_client.hpp"
#include "mqtt_slot.hpp"
#include "order_host.hpp"
#include "print.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi {

// ---------------------------------------------------------------------------
// The connect request

struct Credentials {
  std::string client_id;  // "clientId"
  std::string username;   // "username"
  std::string password;   // "password"
};

struct TopicRef {
  std::string topic;  // "topic", required
};

struct Details {
  std::string host;                 // "host": maybe with a scheme, a port or a path
  std::string host_address;         // "hostAddress": the host alone
  Json port;                        // "port": any JSON value; null when absent
  Credentials settings;             // "settings", required
  std::string topic;                // "topic"
  std::vector<TopicRef> subscribe;  // "subscribe"
};

namespace mqtt {

inline constexpr std::uint16_t default_port = 1883;

// Reads the "connect-mqtt" argument, an already parsed JSON value.
Result<Details> read_details(const Json& value);
// Readers for the parts of Details, by the request-record rules.
Result<Credentials> read_credentials(const Json& value);
Result<std::vector<TopicRef>> read_topic_refs(const Json& value);

// The broker port: 1..65535, never 0 (1883 when "port" cannot be used).
std::uint16_t details_port(const Details& details);
// A topic with Unicode white space trimmed at both ends.
std::string clean_topic(std::string_view topic);
// "topic" then every "subscribe" topic, trimmed, empty ones dropped,
// duplicates kept.
std::vector<std::string> details_topics(const Details& details);

// ---------------------------------------------------------------------------
// The connection

inline constexpr std::string_view connected_text = "connected";
inline constexpr std::string_view already_connected_text = "already connected";
inline constexpr std::string_view incomplete_text = "MQTT details are incomplete";
inline constexpr std::string_view not_reached_text = "Could not reach the order server yet; still trying";
inline constexpr std::string_view login_refused_text = "Order connection login was refused";
inline constexpr std::string_view not_connected_text = "not connected";

// The reconnection back-off doubles from one `Timing::backoff_unit` up to
// this many of them.
inline constexpr std::uint32_t backoff_cap_units = 30;

// Durations of the order connection. Tests shrink them; the program keeps
// the defaults.
struct Timing {
  // One second of the reconnection back-off (1, 2, 4 ... backoff_cap_units of them).
  std::chrono::milliseconds backoff_unit{1000};
  // How long a connect request waits for the first attempt's outcome.
  std::chrono::milliseconds first_result_wait{20000};
  // From the start of a connection attempt to the broker's CONNACK.
  std::chrono::milliseconds connack_timeout{10000};
};
Timing timing();
void set_timing(Timing t);

// The broker host: the trimmed "hostAddress", or else the trimmed "host"
// after its "://" and before its first '/' or ':'.
std::string broker_host(const Details& details);

// The outcome of a connection's first attempt: success (no failure text) or
// the refusal text.
struct FirstResult {
  std::optional<std::string> failure;
};

// The sending half of the one-shot first-result signal. Dropping it unsent
// closes the signal.
class FirstResultSender {
 public:
  struct State;
  FirstResultSender() = default;
  explicit FirstResultSender(std::shared_ptr<State> state) : state_(std::move(state)) {}
  FirstResultSender(FirstResultSender&&) noexcept = default;
  FirstResultSender& operator=(FirstResultSender&& other) noexcept;
  ~FirstResultSender();

  // Sends once; a send without a receiver is ignored.
  void send(FirstResult result);
  explicit operator bool() const { return state_ != nullptr; }
  // Called by spawn_event_loop with the task that owns this sender.
  void attach_task(std::shared_ptr<EventLoopTask::Control> task);

 private:
  void close();
  std::shared_ptr<State> state_;
};

class FirstResultReceiver {
 public:
  explicit FirstResultReceiver(std::shared_ptr<FirstResultSender::State> state) : state_(std::move(state)) {}
  FirstResultReceiver(FirstResultReceiver&&) noexcept = default;
  ~FirstResultReceiver();

  // The result, or nothing when the time ran out or the sender was dropped
  // without sending.
  Task<std::optional<FirstResult>> wait(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<FirstResultSender::State> state_;
};

std::pair<FirstResultSender, FirstResultReceiver> make_first_result_signal(const asio::any_io_executor& ex);

// Connects with `details`, reuses the connection with the same key, or
// replaces it. Success text "connected" or "already connected".
Task<Result<std::string>> connect(OrderHandle owner, Details details);

// Starts run_event_loop on a strand of its own and returns its handle.
EventLoopTask spawn_event_loop(OrderHandle owner, ConnectionDriver driver, std::string host, RequestSender sender,
                               std::shared_ptr<TopicSet> topics, std::shared_ptr<ConnStatus> status,
                               FirstResultSender first_result);

// Drives one connection until the broker refuses the login or the task is
// cancelled: reconnection with back-off, the connected flag and the tray
// line, the re-subscription after every CONNACK, the error reports, and
// every incoming message through handle_message.
Task<> run_event_loop(OrderHandle owner, ConnectionDriver driver, std::string host, RequestSender sender,
                      std::shared_ptr<TopicSet> topics, std::shared_ptr<ConnStatus> status,
                      FirstResultSender first_result);

// The subscribe channels: adds `topic` (already trimmed, not empty) to the
// connection's set and queues its subscription, holding the slot meanwhile.
// Fails with "not connected" for an empty slot and with the client's text
// when the request cannot be queued (the topic stays in the set).
Task<Status> subscribe(OrderHandle owner, std::string topic);

// ---------------------------------------------------------------------------
// Order messages

// Handles one incoming publication on the event-loop task; does not wait
// for the network or for printing.
void handle_message(const OrderHandle& owner, std::string_view topic, std::string_view payload);

// Prints `job` as a task of its own, not awaited: it goes on whatever
// happens to the connection.
void spawn_print_job(const OrderHandle& owner, print::PrintJob job);
Task<> print_job_task(print::PrintHandle printer, print::PrintJob job);

// The text member "url" of a message; empty when missing or not a string.
std::string message_url(const Json& message);

// The address of a new order's popup: a trusted notification page gets
// "ui=2" added to its query unless it has a "ui" pair; every other address
// stays as it is.
std::string popup_address(std::string_view address);

}  // namespace mqtt

}  // namespace halvi
