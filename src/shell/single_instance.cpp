// A single instance without a session bus: the first copy holds an exclusive
// lock on a file and listens on a unix socket beside it; a later copy finds
// the lock taken and hands its arguments over through the socket. Both live
// in the user's private runtime folder, and the first copy talks only to
// peers of its own user.
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "json.hpp"
#include "logging.hpp"
#include "single_instance.hpp"

namespace halvi::gtk {
namespace {

constexpr std::size_t max_message = 64 * 1024;
// A peer that has not sent its whole line by then is dropped.
constexpr guint peer_seconds = 5;

std::string error_text() { return std::strerror(errno); }

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

void set_timeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads up to a line feed; false on error, timeout or an oversized line.
bool read_line(int fd, std::string& out) {
  char buffer[4096];
  while (out.find('\n') == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_message) return false;
  }
  out.resize(out.find('\n'));
  return true;
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& dir, const std::string& app_id,
                                                    std::string& error) {
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
    error = "cannot make " + dir + ": " + error_text();
    return nullptr;
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock());
  std::string lock_path = dir + "/" + app_id + ".lock";
  lock->socket_path_ = dir + "/" + app_id + ".sock";
  lock->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock->lock_fd_ < 0) {
    error = "cannot open " + lock_path + ": " + error_text();
    return nullptr;
  }
  if (::flock(lock->lock_fd_, LOCK_EX | LOCK_NB) == 0) {
    lock->primary_ = true;
  } else if (errno != EWOULDBLOCK) {
    error = "cannot lock " + lock_path + ": " + error_text();
    return nullptr;
  }
  return lock;
}

InstanceLock::~InstanceLock() {
  while (!peers_.empty()) drop_peer(peers_.back().get());
  if (source_ != 0) g_source_remove(source_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

Status InstanceLock::hand_over(const std::vector<std::string>& args, const std::string& cwd) {
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return fail("the socket path is too long");
  std::string message = dump_compact(Json{{"args", args}, {"cwd", cwd}}) + "\n";
  std::string last_error = "no answer";
  // The first copy may still be starting: it takes the lock before it listens.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(error_text());
    set_timeout(fd, 10);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      std::string answer;
      bool sent = write_all(fd, message) && read_line(fd, answer);
      ::close(fd);
      if (sent && answer == "ok") return ok();
      return fail("the running copy did not confirm");
    }
    last_error = error_text();
    ::close(fd);
    g_usleep(100 * 1000);
  }
  return fail(last_error);
}

void InstanceLock::listen(std::function<void(std::vector<std::string>, std::string)> on_second) {
  on_second_ = std::move(on_second);
  sockaddr_un addr;
  if (!fill_address(socket_path_, addr)) return;
  ::unlink(socket_path_.c_str());  // a stale socket: we hold the lock
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return;
  mode_t old = ::umask(0077);
  int bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (bound != 0 || ::listen(listen_fd_, 8) != 0) {
    logging::get(logging::shell_target)->warn("single instance: cannot listen: {}", error_text());
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  source_ = g_unix_fd_add(listen_fd_, G_IO_IN, on_connection, this);
}

// One accepted peer, read as its bytes come on the main loop, so a peer that
// sends nothing (or little) never holds the loop up.
struct InstanceLock::Peer {
  InstanceLock* owner = nullptr;
  int fd = -1;
  std::string line;
  guint io = 0;
  guint timer = 0;
};

gboolean InstanceLock::on_connection(gint fd, GIOCondition, gpointer data) {
  auto* self = static_cast<InstanceLock*>(data);
  int peer = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (peer < 0) return G_SOURCE_CONTINUE;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
    ::close(peer);
    return G_SOURCE_CONTINUE;
  }
  auto owned = std::make_unique<Peer>();
  Peer* p = owned.get();
  p->owner = self;
  p->fd = peer;
  p->io = g_unix_fd_add(peer, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), on_peer_readable, p);
  p->timer = g_timeout_add_seconds(peer_seconds, on_peer_timeout, p);
  self->peers_.push_back(std::move(owned));
  return G_SOURCE_CONTINUE;
}

void InstanceLock::drop_peer(Peer* peer) {
  if (peer->io != 0) g_source_remove(peer->io);
  if (peer->timer != 0) g_source_remove(peer->timer);
  ::close(peer->fd);
  std::erase_if(peers_, [peer](const std::unique_ptr<Peer>& p) { return p.get() == peer; });
}

gboolean InstanceLock::on_peer_timeout(gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  peer->timer = 0;  // removed by returning
  peer->owner->drop_peer(peer);
  return G_SOURCE_REMOVE;
}

gboolean InstanceLock::on_peer_readable(gint, GIOCondition, gpointer data) {
  auto* peer = static_cast<Peer*>(data);
  InstanceLock* self = peer->owner;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(peer->fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return G_SOURCE_CONTINUE;  // more later
    if (n <= 0 || peer->line.size() + static_cast<std::size_t>(n) > max_message) break;
    peer->line.append(buffer, static_cast<std::size_t>(n));
    if (peer->line.find('\n') != std::string::npos) break;
  }
  bool got = peer->line.find('\n') != std::string::npos;
  std::string line = got ? peer->line.substr(0, peer->line.find('\n')) : std::string();
  Json message = got ? parse_or_discarded(line) : Json();
  std::vector<std::string> args;
  std::string cwd;
  bool valid = message.is_object();
  if (valid) {
    auto a = message.find("args");
    auto c = message.find("cwd");
    valid = a != message.end() && a->is_array() && c != message.end() && c->is_string();
    if (valid) {
      for (const auto& v : *a)
        if (v.is_string()) args.push_back(v.get<std::string>());
      cwd = c->get<std::string>();
    }
  }
  // The answer is three bytes on an empty socket: it never waits.
  if (valid) write_all(peer->fd, "ok\n");
  peer->io = 0;  // removed by returning
  self->drop_peer(peer);
  if (valid && self->on_second_) self->on_second_(std::move(args), std::move(cwd));
  return G_SOURCE_REMOVE;
}

}  // namespace halvi::gtk
