// A mosquitto broker started by the test on 127.0.0.1 with a password file,
// and a second MQTT client that plays the order server.
#pragma once

#include "ports.hpp"
#include "wait.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "runtime.hpp"

namespace halvi::testing {

class MosquittoBroker {
 public:
  // Users and passwords of the password file; anonymous clients are refused.
  explicit MosquittoBroker(std::vector<std::pair<std::string, std::string>> users = {{"pos", "s3cret"}});
  ~MosquittoBroker();
  MosquittoBroker(const MosquittoBroker&) = delete;
  MosquittoBroker& operator=(const MosquittoBroker&) = delete;

  // Starts on port() and waits until it accepts TCP connections.
  void start();
  // SIGTERM, then SIGKILL after a few seconds; waits for the process.
  void stop();
  // SIGKILL at once; waits for the process.
  void kill();
  bool running() const { return pid_ > 0; }
  // SIGSTOP / SIGCONT: a broker that still holds its sockets but answers
  // nothing. freeze() returns once the broker has stopped.
  void freeze();
  void thaw();

  // Rewrites the password file and has the broker reload it (SIGHUP).
  void set_users(std::vector<std::pair<std::string, std::string>> users);

  std::uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::string log_text() const;
  // Polls the broker log until `needle` has appeared `times` times.
  bool wait_for_log(const std::string& needle, std::size_t times = 1,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::size_t log_count(const std::string& needle) const;
  // Publishes with mosquitto_pub as the first user; returns its exit code.
  int publish(const std::string& topic, const std::string& payload, int qos = 1, bool retain = false) const;
  int publish_file(const std::string& topic, const std::filesystem::path& file, int qos = 1) const;

 private:
  void write_password_file();
  std::filesystem::path dir_;
  std::uint16_t port_;
  int pid_ = -1;
  std::vector<std::pair<std::string, std::string>> users_;
};

// A libmosquitto client with the library's own thread: the order server.
class TestPublisher {
 public:
  TestPublisher(std::uint16_t port, const std::string& user, const std::string& password);
  ~TestPublisher();
  TestPublisher(const TestPublisher&) = delete;
  TestPublisher& operator=(const TestPublisher&) = delete;

  bool connected() const;
  // QoS 0 publish; returns false when libmosquitto refuses it.
  bool publish(const std::string& topic, const std::string& payload, int qos = 0);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class T>
Task<> keep_result(Task<T> task, std::promise<T>* promise) {
  try {
    promise->set_value(co_await std::move(task));
  } catch (...) {
    promise->set_exception(std::current_exception());
  }
}

// Runs `task` on a strand of `runtime` and waits for its value.
template <class T>
T run_on_strand(Runtime& runtime, Task<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  asio::co_spawn(asio::make_strand(runtime.io()), keep_result(std::move(task), &promise), asio::detached);
  return future.get();
}

}  // namespace halvi::testing
