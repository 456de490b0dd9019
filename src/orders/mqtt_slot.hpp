// The one order-connection slot of the application state and what it holds:
// the live connection with its request sender, topic set, connected flag
// and event-loop task.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <atomic>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "event_loop_task.hpp"
#include "mqtt_client.hpp"
#include "runtime.hpp"
#include "sync.hpp"

namespace halvi {

// Whether the broker connection is up now; only the event-loop task writes it.
class ConnStatus {
 public:
  bool get() { return value_.copy(); }
  void set(bool value) { *value_.lock() = value; }
  // Sets the flag and returns the old value, in one step.
  bool exchange(bool value) {
    auto g = value_.lock();
    return std::exchange(*g, value);
  }
  // For the snapshot, which reads the flag and the topics under both locks.
  Locked<bool>::Guard lock() { return value_.lock(); }

 private:
  Locked<bool> value_{false};
};

// Every topic of one connection, in ascending byte order, without duplicates.
using TopicSet = Locked<std::set<std::string>>;

struct MqttConnection {
  // "{host}:{port}|{client id}|{user name}|{password}". Holds the password:
  // compared in memory only, never logged, shown, sent or stored.
  std::string key;
  mqtt::RequestSender client;
  std::shared_ptr<TopicSet> topics;
  std::shared_ptr<ConnStatus> status;
  mqtt::EventLoopTask task;
};

// An asynchronous lock with one holder around the optional connection. The
// connect task and the subscribe channels wait for it; status readers only
// try it.
class MqttSlot {
 public:
  class Guard {
   public:
    Guard(AsyncMutex::Guard lock, std::optional<MqttConnection>* connection)
        : lock_(std::move(lock)), connection_(connection) {}
    std::optional<MqttConnection>& operator*() { return *connection_; }
    std::optional<MqttConnection>* operator->() { return connection_; }

   private:
    AsyncMutex::Guard lock_;
    std::optional<MqttConnection>* connection_;
  };

  Task<Guard> lock();
  // The held slot when nobody holds it now; never waits.
  std::optional<Guard> try_lock();

 private:
  AsyncMutex mutex_;
  std::optional<MqttConnection> connection_;
};

struct MqttSnapshot {
  bool connected = false;
  std::vector<std::string> topics;  // ascending byte order
};

namespace mqtt {

// The connection state without waiting: not connected and no topics while
// the slot is held by someone else or empty.
MqttSnapshot snapshot(MqttSlot& slot);
// The connection state of a slot the caller holds.
MqttSnapshot snapshot(MqttSlot::Guard& held);

}  // namespace mqtt
}  // namespace halvi
