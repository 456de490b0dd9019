#include "mqtt_broker.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Declared here so posix_spawnp can hand the current environment to the child.
extern char** environ;

namespace halvi::testing {
namespace {

// `own_group` puts the child in a process group of its own. The kernel sends
// SIGHUP and SIGCONT to a group holding a stopped process once nothing outside
// the group parents it any more (the shell that started ctest exiting, say):
// in the test's group, a frozen broker would wake up and answer again.
int spawn(const std::vector<std::string>& args, const std::filesystem::path& output, bool own_group = false) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of 0 makes the child's group id equal to its own pid.
  if (own_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input reads /dev/null, and standard output appends to `output`; the dup2 makes
  // standard error share it, so one file collects both streams across runs.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  // The cast is needed only because posix_spawnp takes char* const[]; the pointers point into
  // `args`, which outlives the call.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH for argv[0] and returns an error number instead of setting errno.
  int rc = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
  return pid;
}

int run(const std::vector<std::string>& args, const std::filesystem::path& output) {
  int pid = spawn(args, output);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal gives -1, so callers treat it like a non-zero exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls every 10 ms without blocking; ECHILD counts as gone, because there is no such child left
// to wait for, for instance when freeze() already reaped it.
bool wait_exit(int pid, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A single connect attempt, used by start() as its readiness probe: a refused connection means the
// listener is not up yet.
bool accepts_tcp(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

// free_port() claims the port against other test processes before the broker binds it; two
// random_device draws keep the folder apart from other brokers' folders.
MosquittoBroker::MosquittoBroker(std::vector<std::pair<std::string, std::string>> users)
    : port_(free_port()), users_(std::move(users)) {
  std::random_device rd;
  dir_ = std::filesystem::temp_directory_path() / ("halvi-broker-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(dir_);
  // The password file must exist before the broker starts, because the configuration names it.
  write_password_file();
  std::ofstream conf(dir_ / "mosquitto.conf");
  // per_listener_settings false makes the anonymous and password settings apply to the listener;
  // log_type all and connection_messages give wait_for_log the connection lines it looks for.
  conf << "per_listener_settings false\n"
       << "listener " << port_ << " 127.0.0.1\n"
       << "allow_anonymous false\n"
       << "password_file " << (dir_ / "passwd").string() << "\n"
       << "persistence false\n"
       << "user root\n"
       << "log_dest file " << (dir_ / "broker.log").string() << "\n"
       << "log_type all\n"
       << "connection_messages true\n";
}

// The broker is stopped before the folder is removed so it no longer writes there; the error_code
// keeps a failed removal from throwing out of the destructor.
MosquittoBroker::~MosquittoBroker() {
  stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void MosquittoBroker::write_password_file() {
  auto file = (dir_ / "passwd").string();
  // Only the first user's call passes -c, which creates the file; later users are added to it, so
  // with no users no file remains.
  std::filesystem::remove(file);
  bool first = true;
  for (const auto& [user, password] : users_) {
    std::vector<std::string> args = {"mosquitto_passwd"};
    if (first) args.push_back("-c");
    args.insert(args.end(), {"-b", file, user, password});
    if (run(args, dir_ / "tools.out") != 0) throw std::runtime_error("mosquitto_passwd failed");
    first = false;
  }
}

void MosquittoBroker::start() {
  // Does nothing while a pid is held.
  if (pid_ > 0) return;
  // The broker gets a group of its own, so that the group-wide SIGHUP and SIGCONT described at
  // spawn() cannot wake a frozen broker.
  pid_ = spawn({"mosquitto", "-c", (dir_ / "mosquitto.conf").string()}, dir_ / "broker.out", true);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for about 10 seconds. On time-out it throws with pid_ still set, so the
  // destructor's stop() still ends the process.
  while (!accepts_tcp(port_)) {
    if (std::chrono::steady_clock::now() > end) throw std::runtime_error("broker did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void MosquittoBroker::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);
  ::kill(pid_, SIGTERM);
  // The SIGCONT above lets a broker stopped by freeze() handle SIGTERM. If it has not exited after
  // 5 seconds, SIGKILL follows, with another 5-second wait.
  if (!wait_exit(pid_, std::chrono::seconds(5))) {
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::seconds(5));
  }
  // Cleared even if the second wait timed out.
  pid_ = -1;
}

void MosquittoBroker::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  wait_exit(pid_, std::chrono::seconds(5));
  pid_ = -1;
}

void MosquittoBroker::freeze() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGSTOP);
  // The signal takes effect asynchronously: return once the broker has
  // stopped, so that nothing the test sends next can still be answered.
  int status = 0;
  pid_t r = -1;
  // WUNTRACED makes waitpid report the stop, so this blocks until the stop has taken effect.
  while ((r = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
  }
  // A stopped broker keeps its pid for thaw() and stop().
  if (r == pid_ && !WIFSTOPPED(status)) pid_ = -1;  // it had exited: reaped here
}

void MosquittoBroker::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void MosquittoBroker::set_users(std::vector<std::pair<std::string, std::string>> users) {
  users_ = std::move(users);
  write_password_file();
  // The file is rewritten first, so the reload that SIGHUP triggers reads the new users.
  if (pid_ > 0) ::kill(pid_, SIGHUP);
}

std::string MosquittoBroker::log_text() const {
  // Rereads the whole log on each call. A log that cannot be opened yields an empty string.
  std::ifstream in(dir_ / "broker.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::size_t MosquittoBroker::log_count(const std::string& needle) const {
  auto text = log_text();
  std::size_t n = 0;
  // Searching resumes after each match, so occurrences never overlap: "aa" counts once in "aaa".
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

bool MosquittoBroker::wait_for_log(const std::string& needle, std::size_t times,
                                   std::chrono::milliseconds timeout) const {
  // Each poll rereads the log through log_count().
  return wait_until([&] { return log_count(needle) >= times; }, timeout);
}

int MosquittoBroker::publish(const std::string& topic, const std::string& payload, int qos, bool retain) const {
  std::vector<std::string> args = {
      "mosquitto_pub",       "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", users_.front().first, "-P",
      users_.front().second, "-t", topic,       "-q", std::to_string(qos),   "-i", "order-server"};
  // An empty payload goes out with -n as a zero-length message.
  if (payload.empty()) {
    args.push_back("-n");
  } else {
    args.insert(args.end(), {"-m", payload});
  }
  if (retain) args.push_back("-r");
  // Returns mosquitto_pub's exit code, or -1 if it was ended by a signal.
  return run(args, dir_ / "tools.out");
}

int MosquittoBroker::publish_file(const std::string& topic, const std::filesystem::path& file, int qos) const {
  // With -f, mosquitto_pub sends the file's contents as the payload.
  return run({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(port_), "-u", users_.front().first, "-P",
              users_.front().second, "-t", topic, "-q", std::to_string(qos), "-i", "order-server", "-f", file.string()},
             dir_ / "tools.out");
}

// The connect callback writes `connected` on the library's thread, and connected() reads it on the
// test thread, hence the atomic.
struct TestPublisher::Impl {
  mosquitto* mosq = nullptr;
  std::atomic<bool> connected{false};
};

TestPublisher::TestPublisher(std::uint16_t port, const std::string& user, const std::string& password)
    : impl_(std::make_unique<Impl>()) {
  mosquitto_lib_init();
  // The session is clean, and the Impl pointer is passed as user data so the callback can reach
  // the flag.
  impl_->mosq = mosquitto_new("test-publisher", true, impl_.get());
  mosquitto_int_option(impl_->mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_username_pw_set(impl_->mosq, user.c_str(), password.c_str());
  // The captureless lambda converts to the C callback pointer. Only rc 0 sets the flag, and a
  // later refused connect clears it.
  mosquitto_connect_callback_set(impl_->mosq,
                                 [](mosquitto*, void* self, int rc) { static_cast<Impl*>(self)->connected = rc == 0; });
  mosquitto_connect(impl_->mosq, "127.0.0.1", port, 30);
  mosquitto_loop_start(impl_->mosq);
  // Waits up to 10 seconds for the callback but does not throw if it never comes; callers check
  // connected().
  wait_until([this] { return connected(); }, std::chrono::seconds(10));
}

TestPublisher::~TestPublisher() {
  // Disconnecting first lets the loop thread end by itself, and loop_stop with false then waits
  // for that thread.
  mosquitto_disconnect(impl_->mosq);
  mosquitto_loop_stop(impl_->mosq, false);
  mosquitto_destroy(impl_->mosq);
}

bool TestPublisher::connected() const { return impl_->connected; }

bool TestPublisher::publish(const std::string& topic, const std::string& payload, int qos) {
  // The caller's qos is passed through, with no message id and no retain.
  return mosquitto_publish(impl_->mosq, nullptr, topic.c_str(), static_cast<int>(payload.size()), payload.data(), qos,
                           false) == MOSQ_ERR_SUCCESS;
}

}  // namespace halvi::testing
