// The MQTT 3.1.1 client of the order connection: libmosquitto driven from
// the Asio runtime, without the library's own thread.
//
// A client is a request sender (a bounded queue of subscribe and disconnect
// requests, shared by copies of the sender) and a connection driver that its
// owner polls for the next event. The first poll, and every poll after an
// error, opens a new network connection.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "mqtt_codes.hpp"
#include "mqtt_request_queue.hpp"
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

struct Event {
  enum class Kind { ConnAck, Publish };
  Kind kind = Kind::ConnAck;
  std::string topic;    // Publish
  std::string payload;  // Publish, raw bytes
};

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

}  // namespace halvi::mqtt
