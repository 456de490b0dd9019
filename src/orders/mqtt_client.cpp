// The MQTT client: libmosquitto's socket driven by Asio descriptor waits,
// the request queue of the sender, packet-size checks for topic filters and
// the texts of the library's and the broker's codes.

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
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>

#include "logging.hpp"

namespace halvi::mqtt {
namespace {

auto log() { return logging::get(logging::mqtt_target); }

void init_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    mosquitto_lib_init();
    // libmosquitto writes with write(2): a broker that goes away between two
    // writes must end the connection, not the process.
    std::signal(SIGPIPE, SIG_IGN);
  });
}

std::size_t varint_size(std::size_t n) {
  std::size_t size = 1;
  while (n >= 128) {
    n /= 128;
    ++size;
  }
  return size;
}

// Fixed header, remaining-length bytes and the rest.
std::size_t packet_size(std::size_t remaining) { return 1 + varint_size(remaining) + remaining; }

std::size_t subscribe_entry_size(std::string_view topic) { return 2 + topic.size() + 1; }

std::size_t connect_packet_size(const ClientOptions& o) {
  // Protocol name "MQTT", level, flags, keep-alive; then the payload fields,
  // each with its two-byte length.
  std::size_t remaining = 10 + 2 + o.client_id.size() + 2 + o.username.size() + 2 + o.password.size();
  return packet_size(remaining);
}

}  // namespace

std::string connack_text(int code) {
  switch (code) {
    case 1:
      return "connection refused: unacceptable protocol version";
    case 2:
      return "connection refused: client identifier rejected";
    case 3:
      return "connection refused: server unavailable";
    case connack_bad_user_name_or_password:
      return "connection refused: bad user name or password";
    case connack_not_authorized:
      return "connection refused: not authorized";
    default:
      return "connection refused: return code " + std::to_string(code);
  }
}

std::string error_text(int code, int saved_errno) {
  switch (code) {
    case MOSQ_ERR_SUCCESS:
      return "disconnected";
    case MOSQ_ERR_NOMEM:
      return "out of memory";
    case MOSQ_ERR_PROTOCOL:
      return "protocol error";
    case MOSQ_ERR_INVAL:
      return "invalid connection options";
    case MOSQ_ERR_NO_CONN:
      return "not connected";
    case MOSQ_ERR_CONN_REFUSED:
      return "connection refused by the broker";
    case MOSQ_ERR_CONN_LOST:
      return "connection lost";
    case MOSQ_ERR_PAYLOAD_SIZE:
      return "packet too large";
    case MOSQ_ERR_NOT_SUPPORTED:
      return "not supported";
    case MOSQ_ERR_ERRNO:
      if (saved_errno != 0) return "network error: " + std::generic_category().message(saved_errno);
      return "network error";
    case MOSQ_ERR_EAI:
      return "could not resolve the broker's host name";
    case MOSQ_ERR_MALFORMED_UTF8:
      return "malformed UTF-8 in a packet";
    case MOSQ_ERR_KEEPALIVE:
      return "no answer from the broker within the keep-alive time";
    case MOSQ_ERR_MALFORMED_PACKET:
      return "malformed packet from the broker";
    case MOSQ_ERR_OVERSIZE_PACKET:
      return "packet too large";
    default:
      return "client error " + std::to_string(code);
  }
}

bool valid_topic_filter(std::string_view topic, std::size_t max_outgoing_packet) {
  if (topic.empty() || topic.size() > 65535) return false;
  // SUBSCRIBE with one filter: packet id, filter, options byte.
  if (packet_size(2 + subscribe_entry_size(topic)) > max_outgoing_packet) return false;
  std::string text(topic);
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) return false;
  return mosquitto_sub_topic_check(text.c_str()) == MOSQ_ERR_SUCCESS;
}

// ---------------------------------------------------------------------------
// The request queue.

struct Request {
  enum class Kind { Subscribe, Disconnect };
  Kind kind = Kind::Subscribe;
  std::vector<std::string> topics;
  int qos = 1;
  AsyncSemaphore::Permit room;  // given back when the request is dropped
};

class RequestQueue {
 public:
  explicit RequestQueue(std::size_t capacity) : room_(std::max<std::size_t>(1, capacity)) {}

  // While the connection is not up, requests are taken and let go at once:
  // every connection acknowledgement subscribes the whole topic set again,
  // and there is nothing to disconnect. So nobody waits on a queue that no
  // one empties during a back-off pause.
  Task<Status> push(Request request) {
    {
      std::lock_guard l(mutex_);
      if (closed_) co_return fail(std::string(send_failed_text));
      if (!connected_) co_return ok();
    }
    auto permit = co_await room_.acquire();
    std::function<void()> wake;
    {
      std::lock_guard l(mutex_);
      if (closed_) co_return fail(std::string(send_failed_text));
      if (!connected_) co_return ok();
      request.room = std::move(permit);
      items_.push_back(std::move(request));
      wake = wake_;
    }
    if (wake) wake();
    co_return ok();
  }

  Status push_now(Request request) {
    std::function<void()> wake;
    {
      std::lock_guard l(mutex_);
      if (closed_) return fail(std::string(send_failed_text));
      if (!connected_) return ok();
      items_.push_back(std::move(request));
      wake = wake_;
    }
    if (wake) wake();
    return ok();
  }

  void set_connected(bool connected) {
    std::deque<Request> dropped;
    std::lock_guard l(mutex_);
    connected_ = connected;
    if (!connected) dropped.swap(items_);
  }

  std::deque<Request> take_all() {
    std::deque<Request> out;
    std::lock_guard l(mutex_);
    out.swap(items_);
    return out;
  }

  bool closed() {
    std::lock_guard l(mutex_);
    return closed_;
  }

  // Refuses further requests; the dropped ones give their room back, which
  // lets waiting senders through to see the queue closed.
  void close() {
    std::deque<Request> dropped;
    {
      std::lock_guard l(mutex_);
      closed_ = true;
      dropped.swap(items_);
      wake_ = nullptr;
    }
  }

  void set_wake(std::function<void()> wake) {
    std::lock_guard l(mutex_);
    if (!closed_) wake_ = std::move(wake);
  }

 private:
  AsyncSemaphore room_;  // declared first: outlives the permits in items_
  std::mutex mutex_;
  bool closed_ = false;
  bool connected_ = false;
  std::deque<Request> items_;
  std::function<void()> wake_;
};

Task<Status> RequestSender::subscribe(std::string topic, int qos) {
  if (!queue_ || !valid_topic_filter(topic)) co_return fail(std::string(send_failed_text));
  Request r;
  r.kind = Request::Kind::Subscribe;
  r.topics.push_back(std::move(topic));
  r.qos = qos;
  co_return co_await queue_->push(std::move(r));
}

Task<Status> RequestSender::disconnect() {
  if (!queue_) co_return fail(std::string(send_failed_text));
  Request r;
  r.kind = Request::Kind::Disconnect;
  co_return co_await queue_->push(std::move(r));
}

Status RequestSender::subscribe_all_now(std::vector<std::string> topics, int qos) {
  if (!queue_) return fail(std::string(send_failed_text));
  Request r;
  r.kind = Request::Kind::Subscribe;
  r.qos = qos;
  for (auto& t : topics)
    if (valid_topic_filter(t)) r.topics.push_back(std::move(t));
  if (r.topics.empty()) return ok();
  return queue_->push_now(std::move(r));
}

// ---------------------------------------------------------------------------
// The connection driver.

namespace {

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

// Messages read ahead of the program at most: more than a broker's usual
// window of 20 in flight, so that a whole window fits.
constexpr std::size_t read_ahead_limit = 64;

// Whether a read would find something now: data, the end of the stream or
// an error.
bool has_input(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && p.revents != 0;
}

std::size_t unread_bytes(int fd) {
  int n = 0;
  if (::ioctl(fd, FIONREAD, &n) != 0 || n < 0) return 0;
  return static_cast<std::size_t>(n);
}

struct PacketFrame {
  std::size_t header = 0;  // fixed header and remaining-length bytes
  std::size_t size = 0;    // the whole packet
};

// The frame of the packet `bytes` start with, once its fixed header is there.
std::optional<PacketFrame> packet_frame(std::string_view bytes) {
  std::size_t remaining = 0;
  std::size_t multiplier = 1;
  for (std::size_t i = 1; i < bytes.size() && i <= 4; ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    remaining += (b & 127U) * multiplier;
    if ((b & 128U) == 0) return PacketFrame{1 + i, 1 + i + remaining};
    multiplier *= 128;
  }
  return std::nullopt;
}

// Whether the next packet in the socket has arrived in full, so that one
// read of the library takes exactly that packet.
bool whole_packet_waits(int fd) {
  char header[5];
  ssize_t n = ::recv(fd, header, sizeof header, MSG_PEEK | MSG_DONTWAIT);
  if (n <= 0) return false;
  auto frame = packet_frame(std::string_view(header, static_cast<std::size_t>(n)));
  return frame && unread_bytes(fd) >= frame->size;
}

}  // namespace

struct ConnectionDriver::Impl {
  enum class State { Idle, Connecting, Connected };

  ClientOptions options;
  asio::thread_pool* blocking = nullptr;
  std::shared_ptr<RequestQueue> queue;
  mosquitto* mosq = nullptr;
  State state = State::Idle;
  bool ever_started = false;
  // An error was already handed out for the current attempt; the library's
  // later callbacks for the same connection add nothing.
  bool attempt_failed = false;
  bool disconnect_requested = false;
  bool read_more = false;
  // A second descriptor of the connection's socket: libmosquitto closes its
  // own at the first failed write, with what the broker sent before it went
  // still unread.
  int spare = -1;
  // The library may hold part of a packet, so the socket's next bytes need
  // not start one.
  bool mid_packet = false;
  // Since when writes have waited behind messages still to be read.
  std::optional<std::chrono::steady_clock::time_point> writes_waiting_since;
  std::optional<std::string> setup_error;  // options libmosquitto refused
  std::chrono::steady_clock::time_point deadline{};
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
      if (wants_disconnect && state == State::Connected && mosq != nullptr) mosquitto_disconnect(mosq);
    }
    drop_spare();
    if (mosq != nullptr) mosquitto_destroy(mosq);
  }

  void keep_spare() {
    drop_spare();
    int fd = mosquitto_socket(mosq);
    if (fd < 0) return;
    // The library leaves its socket to be inherited; no child of the
    // program, nor the image a restart starts, may hold the connection.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    spare = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  }

  void drop_spare() {
    if (spare >= 0) ::close(spare);
    spare = -1;
  }

  // After a write or keep-alive call ended the connection: the whole
  // PUBLISH packets still unread go out as messages ahead of the error at
  // `at`. Nothing is taken while the library holds part of a packet, nor
  // after a disconnect asked for.
  void rescue_unread(std::size_t at) {
    if (spare < 0 || mid_packet || disconnect_requested) return;
    std::string bytes;
    std::vector<char> buffer(64 * 1024);
    while (bytes.size() < 4 * options.max_incoming_packet) {
      ssize_t n = ::recv(spare, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    drop_spare();
    std::vector<Event> found;
    std::string_view rest(bytes);
    while (auto frame = packet_frame(rest)) {
      if (frame->size > rest.size()) break;
      std::string_view packet = rest.substr(0, frame->size);
      rest.remove_prefix(frame->size);
      auto first = static_cast<unsigned char>(packet[0]);
      if ((first >> 4) != 3) continue;  // only PUBLISH carries messages
      int qos = (first >> 1) & 3;
      std::string_view body = packet.substr(frame->header);
      if (qos == 3 || body.size() < 2) continue;
      std::size_t topic_len =
          (static_cast<std::size_t>(static_cast<unsigned char>(body[0])) << 8) | static_cast<unsigned char>(body[1]);
      std::size_t start = 2 + topic_len + (qos > 0 ? 2 : 0);
      if (topic_len == 0 || body.size() < start) continue;
      std::string_view topic = body.substr(2, topic_len);
      if (mosquitto_validate_utf8(topic.data(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) continue;
      if (auto e = message_event(topic, body.substr(start), packet.size())) found.push_back(std::move(*e));
    }
    if (found.empty()) return;
    log()->info("mqtt: read {} message(s) still in the socket after the connection ended on a write", found.size());
    at = std::min(at, pending.size());
    pending.insert(pending.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(found.begin()),
                   std::make_move_iterator(found.end()));
  }

  void fail_attempt(ClientError error) {
    if (state != State::Idle && !attempt_failed) pending.emplace_back(std::move(error));
    attempt_failed = true;
    state = State::Idle;
    queue->set_connected(false);
  }

  static void on_connect(mosquitto*, void* self, int rc) {
    auto* s = static_cast<Impl*>(self);
    s->mid_packet = false;
    if (rc == 0) {
      s->state = State::Connected;
      s->queue->set_connected(true);
      s->pending.emplace_back(Event{Event::Kind::ConnAck, {}, {}});
    } else {
      s->fail_attempt(ClientError{connack_text(rc), rc});
    }
  }

  static void on_subscribe(mosquitto*, void* self, int, int, const int*) {
    static_cast<Impl*>(self)->mid_packet = false;
  }

  static void on_disconnect(mosquitto*, void* self, int rc) {
    auto* s = static_cast<Impl*>(self);
    int saved = errno;
    if (s->disconnect_requested && rc == MOSQ_ERR_SUCCESS) {
      s->fail_attempt(ClientError{"disconnected on request", std::nullopt});
    } else {
      s->fail_attempt(ClientError{error_text(rc, saved), std::nullopt});
    }
  }

  static void on_message(mosquitto*, void* self, const mosquitto_message* m) {
    auto* s = static_cast<Impl*>(self);
    s->mid_packet = false;
    std::string_view topic = m->topic != nullptr ? std::string_view(m->topic) : std::string_view();
    auto payload_len = static_cast<std::size_t>(std::max(0, m->payloadlen));
    std::size_t size = packet_size(2 + topic.size() + (m->qos > 0 ? 2 : 0) + payload_len);
    auto e = s->message_event(topic, std::string_view(static_cast<const char*>(m->payload), payload_len), size);
    if (e) s->pending.push_back(std::move(*e));
  }

  // A message of `packet_bytes` on the wire, or nothing (with a log line)
  // when it is over the incoming limit.
  std::optional<Event> message_event(std::string_view topic, std::string_view payload, std::size_t packet_bytes) const {
    if (packet_bytes > options.max_incoming_packet) {
      log()->warn("mqtt: dropped a message of {} bytes on {}: larger than {} bytes", packet_bytes,
                  logging::escaped(topic), options.max_incoming_packet);
      return std::nullopt;
    }
    Event e;
    e.kind = Event::Kind::Publish;
    e.topic = std::string(topic);
    e.payload.assign(payload);
    return e;
  }

  void send_requests() {
    for (auto& r : queue->take_all()) {
      if (state != State::Connected) break;  // a disconnect earlier in the batch
      if (r.kind == Request::Kind::Disconnect) {
        disconnect_requested = true;
        mosquitto_disconnect(mosq);
        continue;
      }
      // Several filters go into one SUBSCRIBE as long as it fits the
      // outgoing packet limit.
      std::size_t i = 0;
      while (i < r.topics.size() && state == State::Connected) {
        std::vector<char*> batch;
        std::size_t remaining = 2;
        while (i < r.topics.size()) {
          std::size_t add = subscribe_entry_size(r.topics[i]);
          if (!batch.empty() && packet_size(remaining + add) > options.max_outgoing_packet) break;
          remaining += add;
          batch.push_back(r.topics[i].data());
          ++i;
        }
        // A failed write shows as a lost connection on the next read.
        mosquitto_subscribe_multiple(mosq, nullptr, static_cast<int>(batch.size()), batch.data(), r.qos, 0, nullptr);
      }
    }
  }

  void after_call(int rc, int saved_errno) {
    if (rc != MOSQ_ERR_SUCCESS) fail_attempt(ClientError{error_text(rc, saved_errno), std::nullopt});
  }

  // One read of the library, which takes at most one packet. It starts only
  // on bytes that are there, and notes when it may stop inside a packet.
  // False when there was nothing to read.
  bool read_step(int fd) {
    if (!mid_packet && !whole_packet_waits(fd)) {
      if (unread_bytes(fd) == 0 && !has_input(fd)) return false;
      mid_packet = true;
    }
    // A broker that goes away leaves the messages it sent before in our
    // socket, and libmosquitto closes the socket at the first failed
    // write. So the acknowledgements a read produces are queued, not
    // written at once, and go out once nothing more waits to be read.
    mosquitto_threaded_set(mosq, true);
    errno = 0;
    int rc = mosquitto_loop_read(mosq, 1);
    int saved = errno;
    mosquitto_threaded_set(mosq, false);
    after_call(rc, saved);
    return true;
  }

  // Queued writes wait while input waits (`input_waits`: known to wait),
  // but within half the keep-alive, so that a steady stream of messages
  // cannot hold the pings back.
  void write_step(bool input_waits) {
    if (!mosquitto_want_write(mosq)) {
      writes_waiting_since.reset();
      return;
    }
    if (state == State::Idle || mosquitto_socket(mosq) < 0) return;
    const auto at = std::chrono::steady_clock::now();
    if ((input_waits || has_input(mosquitto_socket(mosq))) &&
        (!writes_waiting_since || at - *writes_waiting_since < options.keep_alive / 2)) {
      if (!writes_waiting_since) writes_waiting_since = at;
      read_more = true;
      return;
    }
    writes_waiting_since.reset();
    std::size_t before = pending.size();
    errno = 0;
    int rc = mosquitto_loop_write(mosq, 1);
    after_call(rc, errno);
    if (state == State::Idle) rescue_unread(before);
  }

  // The library's keep-alive: pings, and the end of a broker that stopped
  // answering them.
  void keep_alive_step() {
    if (state == State::Idle || mosquitto_socket(mosq) < 0) return;
    std::size_t before = pending.size();
    int rc = mosquitto_loop_misc(mosq);
    if (rc != MOSQ_ERR_NO_CONN) after_call(rc, 0);
    if (state == State::Idle) rescue_unread(before);
  }

  // While the program works through messages already read, the socket is
  // read on (within a bound), so that the acknowledgements go out once it
  // is drained and the broker's window of messages in flight refills
  // meanwhile, instead of waiting for the program to come back for each.
  void read_ahead() {
    if (state != State::Connected) return;
    send_requests();
    bool input_waits = false;
    while (state == State::Connected && pending.size() < read_ahead_limit) {
      int fd = mosquitto_socket(mosq);
      if (fd < 0) return;
      std::size_t before = pending.size();
      if (!read_step(fd)) break;
      if (pending.size() == before) {
        // Part of a packet, or one that carries no message: the loop goes
        // on from here when the program comes back.
        input_waits = true;
        break;
      }
    }
    if (pending.size() >= read_ahead_limit) input_waits = true;
    write_step(input_waits);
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
    if (s->state == Impl::State::Idle) s->drop_spare();
    if (!s->pending.empty()) {
      s->read_ahead();
      PollResult r = std::move(s->pending.front());
      s->pending.pop_front();
      co_return r;
    }

    if (s->state == Impl::State::Idle) {
      if (s->setup_error) co_return ClientError{*s->setup_error, std::nullopt};
      if (connect_packet_size(s->options) > s->options.max_outgoing_packet)
        co_return ClientError{"connection details too large for one packet", std::nullopt};
      s->attempt_failed = false;
      s->disconnect_requested = false;
      s->read_more = false;
      s->writes_waiting_since.reset();
      // Name resolution and the start of the TCP connection may block. The
      // callable is a named object: GCC 12 destroys a lambda or braced
      // temporary passed into a coroutine inside a co_await expression twice.
      auto start_connect = [s] {
        errno = 0;
        int code = mosquitto_connect_async(s->mosq, s->options.host.c_str(), s->options.port,
                                           static_cast<int>(s->options.keep_alive.count()));
        return std::pair<int, int>(code, errno);
      };
      std::pair<int, int> started = co_await run_blocking(*s->blocking, std::move(start_connect));
      if (started.first != MOSQ_ERR_SUCCESS)
        co_return ClientError{error_text(started.first, started.second), std::nullopt};
      s->state = Impl::State::Connecting;
      s->mid_packet = false;
      s->keep_spare();
      s->deadline = std::chrono::steady_clock::now() + s->options.connect_timeout;
      continue;
    }

    auto now = std::chrono::steady_clock::now();
    if (s->state == Impl::State::Connecting && now >= s->deadline) {
      s->fail_attempt(ClientError{"connection timed out", std::nullopt});
      mosquitto_disconnect(s->mosq);  // closes the socket; its callback adds nothing
      continue;
    }

    if (s->state == Impl::State::Connected) {
      s->send_requests();
      if (!s->pending.empty()) continue;
    }

    int fd = mosquitto_socket(s->mosq);
    if (fd < 0) {
      s->fail_attempt(ClientError{"connection lost", std::nullopt});
      continue;
    }

    bool readable = false;
    if (s->read_more) {
      // The last read handed out messages: more may be waiting already.
      readable = true;
    } else {
      auto wait = std::chrono::milliseconds(1000);
      if (s->state == Impl::State::Connecting) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(s->deadline - now);
        wait = std::clamp(left, std::chrono::milliseconds(1), wait);
      }
      s->timer->expires_after(wait);
      BorrowedDescriptor d(ex, fd);
      if (mosquitto_want_write(s->mosq)) {
        auto r = co_await (d.get().async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                           d.get().async_wait(asio::posix::descriptor_base::wait_write, tuple_awaitable) ||
                           s->timer->async_wait(tuple_awaitable));
        readable = r.index() == 0 && !std::get<0>(std::get<0>(r));
      } else {
        auto r = co_await (d.get().async_wait(asio::posix::descriptor_base::wait_read, tuple_awaitable) ||
                           s->timer->async_wait(tuple_awaitable));
        readable = r.index() == 0 && !std::get<0>(std::get<0>(r));
      }
    }

    if (readable) {
      std::size_t before = s->pending.size();
      if (s->read_step(fd))
        s->read_more = s->pending.size() > before && s->state != Impl::State::Idle;
      else
        s->read_more = false;
    }
    s->write_step(s->read_more);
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
    mosquitto_subscribe_callback_set(impl->mosq, &ConnectionDriver::Impl::on_subscribe);
  }
  RequestSender sender(impl->queue);
  return Client{std::move(sender), ConnectionDriver(std::move(impl))};
}

}  // namespace halvi::mqtt
