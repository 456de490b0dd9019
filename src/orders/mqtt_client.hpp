// The MQTT 3.1.1 client of the order connection: libmosquitto driven from
// the Asio runtime, without the library's own thread.
//
// A client is a request sender (a bounded queue of subscribe and disconnect
// requests, shared by copies of the sender) and a connection driver that its
// owner polls for the next event. The first poll, and every poll after an
// error, opens a new network connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "result.hpp"
#include "runtime.hpp"

namespace halvi::mqtt {

struct ClientOptions {
  std::string client_id;
  std::string host;
  std::uint16_t port = 1883;
  std::chrono::seconds keep_alive{30};
  bool clean_session = true;
  // Sent with every CONNECT, also when both are empty.
  std::string username;
  std::string password;
  std::size_t max_incoming_packet = 4 * 1024 * 1024;
  std::size_t max_outgoing_packet = 64 * 1024;
  std::size_t request_capacity = 64;
  // From the start of an attempt to the broker's CONNACK. A broker that
  // accepts TCP but never answers would otherwise hold the attempt for ever.
  std::chrono::milliseconds connect_timeout{10000};
};

// The failure text of every request the client cannot take.
inline constexpr std::string_view send_failed_text = "Failed to send mqtt requests to eventloop";

// Whether the client accepts `topic` as a subscription filter: a non-empty
// UTF-8 text that keeps the MQTT wildcard rules and fits one packet.
bool valid_topic_filter(std::string_view topic, std::size_t max_outgoing_packet = 64 * 1024);

class RequestQueue;

// Queues requests for the connection driver. Copies share one queue; the
// queue closes when the driver is dropped.
class RequestSender {
 public:
  RequestSender() = default;
  explicit RequestSender(std::shared_ptr<RequestQueue> queue) : queue_(std::move(queue)) {}

  // Completes once the request is queued (waiting while the queue is full);
  // fails with `send_failed_text` for a filter the client refuses or a
  // closed queue.
  Task<Status> subscribe(std::string topic, int qos);
  Task<Status> disconnect();

  // One request for all `topics` (invalid filters left out), queued without
  // waiting for room. For the driver's own task, which is the one that
  // empties the queue and so must never wait for room in it.
  Status subscribe_all_now(std::vector<std::string> topics, int qos);

  explicit operator bool() const { return queue_ != nullptr; }

 private:
  std::shared_ptr<RequestQueue> queue_;
};

struct Event {
  enum class Kind { ConnAck, Publish };
  Kind kind = Kind::ConnAck;
  std::string topic;    // Publish
  std::string payload;  // Publish, raw bytes
};

// The MQTT 3.1.1 CONNACK return codes that refuse the login itself.
inline constexpr int connack_bad_user_name_or_password = 4;
inline constexpr int connack_not_authorized = 5;

struct ClientError {
  std::string text;
  // The CONNACK return code when the broker refused the connection.
  std::optional<int> connack_code;
};

using PollResult = std::variant<Event, ClientError>;

// Drives one connection at a time. poll() must always be awaited from the
// same strand (or a one-thread context): the wake-ups that queued requests
// send are posted to the executor of the first poll.
class ConnectionDriver {
 public:
  struct Impl;
  explicit ConnectionDriver(std::shared_ptr<Impl> impl);
  ConnectionDriver(ConnectionDriver&&) noexcept;
  ConnectionDriver& operator=(ConnectionDriver&&) noexcept;
  ~ConnectionDriver();

  Task<PollResult> poll();

 private:
  std::shared_ptr<Impl> impl_;
};

struct Client {
  RequestSender sender;
  ConnectionDriver driver;
};

// `blocking` runs name resolution and the start of each TCP connection.
Client create_client(ClientOptions options, asio::thread_pool& blocking);

// The client's texts for libmosquitto's codes and for CONNACK return codes.
std::string error_text(int mosq_code, int saved_errno = 0);
std::string connack_text(int code);

}  // namespace halvi::mqtt
