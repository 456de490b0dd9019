// The connection driver: libmosquitto's socket driven by Asio descriptor
// waits, one connection at a time.

// GCC 12 at -O2 reports a null dereference inside Asio's reactor
// (scheduler::compensating_work_started, inlined into the descriptor waits
// this file uses); the pointer is never null there and the warning is
// Asio's. Remove the fence once the build no longer uses GCC 12 and this
// file compiles without it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include "mqtt_client.hpp"

#include <fcntl.h>
#include <mosquitto.h>
#include <poll.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "logging.hpp"
#include "mqtt_wire.hpp"
#include "sigpipe.hpp"

namespace halvi::mqtt {
namespace {

auto log() { return logging::get(logging::mqtt_target); }

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // libmosquitto writes with write(2): a broker that goes away between two
    // writes must end the connection, not the process.
    ignore_sigpipe();
  });
}

// Waits on libmosquitto's socket without owning it: the library closes it
// and opens a new one on every reconnect.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const asio::any_io_executor& ex, int fd) : d_(ex, fd) {}
  ~BorrowedDescriptor() { d_.release(); }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;
  asio::posix::stream_descriptor& get() { return d_; }

 private:
  asio::posix::stream_descriptor d_;
};

// Whether a read would find something now: data, the end of the stream or
// an error.
bool has_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

// Messages read ahead of the program at most: more than a broker's usual
// window of 20 in flight, so that a whole window fits.
constexpr std::size_t read_ahead_limit = 64;

// Where the connection stands.
struct Idle {};  // no socket: the next poll opens a connection
struct Connecting {
  std::chrono::steady_clock::time_point deadline;  // for the broker's CONNACK
};
struct Connected {};
struct Disconnecting {};  // asked for by the program; DISCONNECT on its way
using Link = std::variant<Idle, Connecting, Connected, Disconnecting>;

}  // namespace

struct ConnectionDriver::Impl {
  ClientOptions options;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<RequestQueue> queue;
  mosquitto* mosq = nullptr;
  std::optional<std::string> setup_error;  // options libmosquitto refused
  Link link;
  // Since when queued writes have waited behind input (see write_step).
  std::optional<std::chrono::steady_clock::time_point> writes_held_since;
  std::deque<PollResult> pending;
  std::optional<asio::steady_timer> timer;

  ~Impl() {
    if (queue) {
      // A disconnect asked for just before the task was cancelled still goes
      // out when the connection is up; one small non-blocking write.
      bool wants_disconnect = false;
      for (auto& r : queue->take_all())
        if (r.kind == Request::Kind::Disconnect) wants_disconnect = true;
      queue->close();
      if (wants_disconnect && is<Connected>() && mosq != nullptr) {
        link = Disconnecting{};
        mosquitto_disconnect(mosq);
      }
    }
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  template <class State>
  bool is() const {
    return std::holds_alternative<State>(link);
  }

  // Hands out the error of the current attempt, once: the library's later
  // callbacks for the same connection add nothing.
  void fail_attempt(ClientError error) {
    if (!is<Idle>()) pending.emplace_back(std::move(error));
    link = Idle{};
    queue->set_connected(false);
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* s = static_cast<Impl*>(self);
    if (rc == 0) {
      s->link = Connected{};
      s->queue->set_connected(true);
      s->pending.emplace_back(Event{Event::Kind::ConnAck, {}, {}});
    } else {
      s->fail_attempt(ClientError{connack_text(rc), rc});
    }
  }

  static void on_disconnect(mosquitto*, void* self, int rc) {
    auto* s = static_cast<Impl*>(self);
    int saved = errno;
    if (s->is<Disconnecting>() && rc == MOSQ_ERR_SUCCESS) {
      s->fail_attempt(ClientError{"disconnected on request", std::nullopt});
    } else {
      s->fail_attempt(ClientError{error_text(rc, saved), std::nullopt});
    }
  }

  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Impl*>(self);
    std::string_view topic = m->topic != nullptr ? std::string_view(m->topic) : std::string_view();
    auto payload_len = static_cast<std::size_t>(std::max(0, m->payloadlen));
    std::size_t size = publish_packet_size(topic, m->qos, payload_len);
    if (size > s->options.max_incoming_packet) {
      log()->warn("mqtt: dropped a message of {} bytes on {}: larger than {} bytes", size, logging::escaped(topic),
                  s->options.max_incoming_packet);
      return;
    }
    Event e;
    e.kind = Event::Kind::Publish;
    e.topic = std::string(topic);
    e.payload.assign(static_cast<const char*>(m->payload), payload_len);
    s->pending.push_back(std::move(e));
  }

  void send_requests() {
    for (auto& r : queue->take_all()) {
      if (!is<Connected>()) break;  // a disconnect earlier in the batch
      if (r.kind == Request::Kind::Disconnect) {
        link = Disconnecting{};
        mosquitto_disconnect(mosq);
        continue;
      }
      // Several filters go into one SUBSCRIBE as long as it fits the
      // outgoing packet limit.
      for (std::size_t i = 0; i < r.topics.size() && is<Connected>();) {
        std::size_t end = subscribe_batch_end(r.topics, i, options.max_outgoing_packet);
        std::vector<char*> batch;
        for (; i < end; ++i) batch.push_back(r.topics[i].data());
        // A failed write shows as a lost connection on the next read.
        mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(batch.size()), batch.data(), r.qos, 0, nullptr);
      }
    }
  }

  void after_call(int rc, int saved_errno) {
    if (rc != MOSQ_ERR_SUCCESS) fail_attempt(ClientError{error_text(rc, saved_errno), std::nullopt});
  }

  // One read of the library, on input that is there. False when there was
  // none. The threaded flag keeps the read's answers queued for write_step.
  bool read_step(int fd) {
    if (!has_input(fd)) return false;
    mosquitto_threaded_set(mosq, true);
    errno = 0;
    int rc = mosquitto_loop_read(mosq, 1);
    int saved = errno;
    mosquitto_threaded_set(mosq, false);
    after_call(rc, saved);
    return true;
  }

  // Queued writes wait while input waits, so that what a broker sent before
  // it died is read before a write can fail: libmosquitto closes its socket
  // when a write in mosquitto_loop_write fails (as the first one after the
  // broker's reset does), and the messages still unread there go with it.
  // This relies on two things libmosquitto 2.0 does that its documentation
  // does not promise: while the threaded flag is set (mosquitto_threaded_set),
  // the packets a read answers with (the PUBACK of a QoS 1 message) are
  // queued for mosquitto_loop_write instead of written inside
  // mosquitto_loop_read; and a write that fails in mosquitto_loop_write
  // closes the socket there and then. What has not reached our socket is
  // lost with the connection; with a clean session MQTT promises nothing
  // for it. The wait is bounded by half the keep-alive, so that a steady
  // stream of messages cannot hold the pings back. Before CONNACK nothing
  // waits: no message can have come yet, and a write is what completes the
  // TCP connection.
  void write_step() {
    if (!mosquitto_want_write(mosq)) {
      writes_held_since.reset();
      return;
    }
    int fd = mosquitto_socket(mosq);
    if (is<Idle>() || fd < 0) return;
    const auto at = std::chrono::steady_clock::now();
    if (!is<Connecting>() && has_input(fd) &&
        (!writes_held_since || at - *writes_held_since < options.keep_alive / 2)) {
      if (!writes_held_since) writes_held_since = at;
      return;
    }
    writes_held_since.reset();
    errno = 0;
    int rc = mosquitto_loop_write(mosq, 1);
    after_call(rc, errno);
  }

  // The library's keep-alive: pings, and the end of a broker that stopped
  // answering them.
  void keep_alive_step() {
    if (is<Idle>() || mosquitto_socket(mosq) < 0) return;
    int rc = mosquitto_loop_misc(mosq);
    if (rc != MOSQ_ERR_NO_CONN) after_call(rc, 0);
  }

  // While the program works through messages already read, the socket is
  // read on (within a bound), so that the acknowledgements go out once it
  // is drained and the broker's window of messages in flight refills
  // meanwhile, instead of waiting for the program to come back for each.
  void read_ahead() {
    if (!is<Connected>()) return;
    send_requests();
    for (std::size_t reads = 0; reads < read_ahead_limit && pending.size() < read_ahead_limit && is<Connected>();
         ++reads) {
      int fd = mosquitto_socket(mosq);
      if (fd < 0 || !read_step(fd)) break;
    }
    write_step();
    keep_alive_step();
  }
};

ConnectionDriver::ConnectionDriver(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
ConnectionDriver::ConnectionDriver(ConnectionDriver&&) noexcept = default;
ConnectionDriver& ConnectionDriver::operator=(ConnectionDriver&&) noexcept = default;
ConnectionDriver::~ConnectionDriver() = default;

Task<PollResult> ConnectionDriver::poll() {
  using namespace asio::experimental::awaitable_operators;
  constexpr auto tuple_awaitable = asio::experimental::as_tuple(asio::use_awaitable);

  auto s = impl_;
  auto ex = co_await asio::this_coro::executor;
  if (!s->timer) {
    s->timer.emplace(ex);
    std::weak_ptr<Impl> weak = s;
    s->queue->set_wake([weak, ex] {
      asio::post(ex, [weak] {
        if (auto alive = weak.lock())
          if (alive->timer) alive->timer->cancel();
      });
    });
  }

  for (;;) {
    if (!s->pending.empty()) {
      s->read_ahead();
      PollResult r = std::move(s->pending.front());
      s->pending.pop_front();
      co_return r;
    }

    if (s->is<Idle>()) {
      if (s->setup_error) co_return ClientError{*s->setup_error, std::nullopt};
      const auto& o = s->options;
      if (connect_packet_size(o.client_id, o.username, o.password) > o.max_outgoing_packet)
        co_return ClientError{"connection details too large for one packet", std::nullopt};
      // Name resolution and the start of the TCP connection may block. The
      // callable is a named object: GCC 12 destroys a lambda or braced
      // temporary passed into a coroutine inside a co_await expression twice.
      auto start_connect = [s] {
        errno = 0;
        int code = mosquitto_connect_async(s->mosq, s->options.host.c_str(), s->options.port,
                                           static_cast<int>(s->options.keep_alive.count()));
        int saved = errno;
        // The library leaves its socket to be inherited; no child of the
        // program, nor the image a restart starts, may hold the connection.
        if (int fd = mosquitto_socket(s->mosq); fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        return std::pair<int, int>(code, saved);
      };
      std::pair<int, int> started = co_await run_blocking(*s->blocking, std::move(start_connect));
      if (started.first != MOSQ_ERR_SUCCESS)
        co_return ClientError{error_text(started.first, started.second), std::nullopt};
      s->link = Connecting{std::chrono::steady_clock::now() + s->options.connect_timeout};
      s->writes_held_since.reset();
      continue;
    }

    auto now = std::chrono::steady_clock::now();
    if (auto* connecting = std::get_if<Connecting>(&s->link); connecting && now >= connecting->deadline) {
      s->fail_attempt(ClientError{"connection timed out", std::nullopt});
      mosquitto_disconnect(s->mosq);  // closes the socket; its callback adds nothing
      continue;
    }

    if (s->is<Connected>()) {
      s->send_requests();
      if (!s->pending.empty()) continue;
    }

    int fd = mosquitto_socket(s->mosq);
    if (fd < 0) {
      s->fail_attempt(ClientError{"connection lost", std::nullopt});
      continue;
    }

    if (!has_input(fd)) {
      auto wait = std::chrono::milliseconds(1000);
      if (auto* connecting = std::get_if<Connecting>(&s->link)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connecting->deadline - now);
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
      s->timer->expires_after(wait);
      BorrowedDescriptor d(ex, fd);
      if (mosquitto_want_write(s->mosq)) {
        co_await (d.get().async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                  d.get().async_wait(asio::posix::descriptor_base::wait_write, tuple_awaitable) ||
                  s->timer->async_wait(tuple_awaitable));
      } else {
        co_await (d.get().async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                  s->timer->async_wait(tuple_awaitable));
      }
    }

    s->read_step(fd);
    s->write_step();
    s->keep_alive_step();
  }
}

Client create_client(ClientOptions options, asio::thread_pool& blocking) {
  init_library();
  auto impl = std::make_shared<ConnectionDriver::Impl>();
  impl->options = std::move(options);
  impl->blocking = &blocking;
  impl->queue = std::make_shared<RequestQueue>(impl->options.request_capacity);
  impl->mosq = mosquitto_new(impl->options.client_id.c_str(), impl->options.clean_session, impl.get());
  if (impl->mosq == nullptr) {
    impl->setup_error = "invalid client id";
  } else {
    mosquitto_int_option(impl->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    if (mosquitto_username_pw_set(impl->mosq, impl->options.username.c_str(), impl->options.password.c_str()) !=
        MOSQ_ERR_SUCCESS)
      impl->setup_error = "invalid login: not UTF-8";
    mosquitto_connect_callback_set(impl->mosq, &ConnectionDriver::Impl::on_connect);
    mosquitto_disconnect_callback_set(impl->mosq, &ConnectionDriver::Impl::on_disconnect);
    mosquitto_message_callback_set(impl->mosq, &ConnectionDriver::Impl::on_message);
  }
  RequestSender sender(impl->queue);
  return Client{std::move(sender), ConnectionDriver(std::move(impl))};
}

}  // namespace halvi::mqtt
