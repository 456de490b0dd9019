/*
 * Builds a throwaway desktop for end-to-end tests of the built program. Desktop makes a temporary
 * root with its own home and XDG folders, starts Xvfb and, when asked, a dbus-daemon, then starts
 * Python peers (notifications, tray watcher, HTTPS server) and a script that records opened links.
 * Child wraps fork/exec and stops its process when destroyed. Program starts the binary with
 * Desktop::env(), wrapped in unshare where possible so the test host names resolve locally.
 * WebDriver drives the program's web view through WebKitWebDriver, so it must be created after
 * Program, whose inspector port it uses. Results are read back from files under out/ and from bus
 * calls.
 */
#include "desktop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status  // Xlib's macro; ours is halvi::Status
#include <curl/curl.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "halvi/build_config.hpp"
#include "version.hpp"

namespace halvi::testing {
namespace {

namespace fs = std::filesystem;

// A missing or unreadable file gives an empty string rather than an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first and replaces any earlier content.
void write_text(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Reads one JSON value per line; a line that does not parse is skipped instead of failing the
// whole read.
std::vector<Json> read_json_lines(const fs::path& p) {
  std::vector<Json> out;
  std::istringstream in(read_text(p));
  std::string line;
  while (std::getline(in, line)) {
    Json v = parse_or_discarded(line);
    if (!v.is_discarded()) out.push_back(std::move(v));
  }
  return out;
}

// Reads one line from `fd` within `timeout`.
std::optional<std::string> read_line(int fd, std::chrono::milliseconds timeout) {
  // Gathers bytes until a newline arrives. Each poll waits only for the time still left, so the
  // total never goes past the timeout.
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    // A poll that times out or fails goes round the loop again, where the deadline check ends it.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file (the writer closed or died) or a read error ends the wait early with nullopt.
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
  // Only the text before the first newline is returned. For "7\nrest", the result is "7" and the
  // rest is dropped.
  return out.substr(0, out.find('\n'));
}

// A session bus on a fresh socket under /tmp with an open policy: any client may own any name and
// send or eavesdrop on any message.
const char* bus_config = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// logs.halvi.example: the build's logging endpoint; a program that posts a
// print record there without the probe's override reaches 127.0.0.1 only.
const char* test_hosts[] = {"pos.halvi.example",      "app.halvi.example",         "halvi.example",
                            "accounts.halvi.example", "accounts.halvi-id.example", "other.example.test",
                            "orders.example.test",    "logs.halvi.example"};

// Returning 0 ignores every X error. Xlib's default handler would end the test process when a
// window disappears between a query and a property read.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Converts a D-Bus reply to JSON by recursion. The dictionary check has to come before the general
// container check, because a dictionary is also a container; a type that matches no branch becomes
// null.
Json variant_to_json(GVariant* v) {
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    Json j = variant_to_json(inner);
    g_variant_unref(inner);
    return j;
  }
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) return Json(static_cast<bool>(g_variant_get_boolean(v)));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH) ||
      g_variant_is_of_type(v, G_VARIANT_TYPE_SIGNATURE))
    return Json(std::string(g_variant_get_string(v, nullptr)));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT32)) return Json(g_variant_get_int32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) return Json(g_variant_get_uint32(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) return Json(g_variant_get_int64(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT64)) return Json(g_variant_get_uint64(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) return Json(g_variant_get_double(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BYTE)) return Json(g_variant_get_byte(v));
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_DICTIONARY)) {
    Json out = Json::object();
    GVariantIter it;
    g_variant_iter_init(&it, v);
    GVariant* entry;
    while ((entry = g_variant_iter_next_value(&it)) != nullptr) {
      GVariant* key = g_variant_get_child_value(entry, 0);
      GVariant* value = g_variant_get_child_value(entry, 1);
      Json k = variant_to_json(key);
      // Non-string keys are stored as their JSON text, so an int32 key 3 becomes the key "3".
      out[k.is_string() ? k.get<std::string>() : k.dump()] = variant_to_json(value);
      g_variant_unref(key);
      g_variant_unref(value);
      g_variant_unref(entry);
    }
    return out;
  }
  if (g_variant_is_container(v)) {
    Json out = Json::array();
    GVariantIter it;
    g_variant_iter_init(&it, v);
    GVariant* child;
    while ((child = g_variant_iter_next_value(&it)) != nullptr) {
      out.push_back(variant_to_json(child));
      g_variant_unref(child);
    }
    return out;
  }
  // Types with no branch above, such as int16 or a handle, come out as null.
  return nullptr;
}

// Turns an application id into a D-Bus object path: "a.b-c" becomes "/a/b_c".
std::string object_path_of(std::string_view app_id) {
  std::string path = "/";
  for (char c : app_id) path.push_back(c == '.' ? '/' : (c == '-' ? '_' : c));
  return path;
}

// curl's write callback. Returning the full byte count tells curl that all data was taken; a
// smaller count would abort the transfer.
std::size_t write_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// ---- Child ----

Result<Child> Child::start(const std::vector<std::string>& argv, const Env& env, const fs::path& output, int keep_fd) {
  // The child gets only the variables in env, not the parent's environment. Every string is built
  // before fork so the child only makes system calls.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string out = output.string();
  pid_t pid = ::fork();
  if (pid < 0) return fail(std::strerror(errno));
  if (pid == 0) {
    // Output is opened for appending, so several children (for example each openssl step) can
    // share one log file.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Closes inherited descriptors from 3 to 1023 except keep_fd. The pipe's write end must
    // survive for Xvfb's -displayfd and dbus-daemon's --print-address.
    for (int i = 3; i < 1024; ++i)
      if (i != keep_fd) ::close(i);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  Child c;
  c.pid_ = pid;
  return c;
}

// The source gets pid -1, so its destructor and stop() leave the process alone.
Child::Child(Child&& other) noexcept : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}

// Stops any process this object already owns before taking over the other one.
Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = other.status_;
  }
  return *this;
}

Child::~Child() { stop(); }

// Once a status has been collected, it is cached and returned on every later call. Otherwise
// waitpid is polled every 20 ms until the deadline; a timeout of 0 checks once.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  if (pid_ < 0) return std::nullopt;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // A normal exit gives its exit code; death by signal gives 128 plus the signal, so SIGTERM
      // (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    // waitpid fails when the pid cannot be waited on (for example, it was already reaped
    // elsewhere), and nullopt is returned without caching.
    if (r < 0) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

bool Child::running() { return pid_ > 0 && !wait(0ms); }

// Sends SIGTERM and waits up to grace; if the process is still there, sends SIGKILL and waits up
// to 10 seconds more.
void Child::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  if (wait(0ms)) return;
  ::kill(pid_, SIGTERM);
  if (wait(grace)) return;
  ::kill(pid_, SIGKILL);
  wait(10s);
}

// ---- Desktop ----

Desktop::Desktop(DesktopOptions options) : options_(options) {
  std::random_device rd;
  // Two random_device draws make the folder name hard to collide with another test run.
  root_ = fs::temp_directory_path() / ("halvi-desktop-" + std::to_string(rd()) + std::to_string(rd()));
  for (const char* dir : {"home", "data", "state", "config", "cache", "runtime", "tmp", "out"})
    fs::create_directories(root_ / dir);
  // owner_all with replace sets the runtime folder to exactly 0700.
  fs::permissions(root_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // Order matters: X comes before the bus, the bus before the notification and watcher peers that
  // register on it, and make_tls before the HTTPS peer, which reads the certificate and key.
  make_opener();
  start_x();
  if (options_.session_bus) start_bus();
  if (options_.https) {
    make_tls();
  } else {
    // The test host names map to 127.0.0.1 here too: the start page probes
    // the POS address as soon as the program starts, and that lookup must
    // not leave the machine.
    hosts_file_ = root_ / "hosts";
    // Keeps the system's entries and adds one line that maps every test host to 127.0.0.1.
    std::string hosts = read_text("/etc/hosts") + "\n127.0.0.1";
    for (const char* h : test_hosts) hosts += std::string(" ") + h;
    write_text(hosts_file_, hosts + "\n");
  }
  std::string peers = std::string(HALVI_SOURCE_DIR) + "/tests/support/peers.py";
  // Both bus peers are started only when a session bus exists.
  if (options_.notifications && options_.session_bus)
    start_peer({"/usr/bin/python3", peers, options_.silent_notifications ? "silent-notifications" : "notifications",
                (root_ / "out/notifications.jsonl").string()},
               "notifications");
  if (options_.tray_watcher && options_.session_bus)
    start_peer({"/usr/bin/python3", peers, "watcher", (root_ / "out/watcher.jsonl").string()}, "watcher");
  if (options_.https) {
    fs::create_directories(root_ / "www");
    start_peer({"/usr/bin/python3", peers, "https", (root_ / "tls/server.crt").string(),
                (root_ / "tls/server.key").string(), (root_ / "www").string(), (root_ / "out/https.jsonl").string()},
               "https");
    // The HTTPS peer writes its listening port into the ready file that start_peer waited for.
    https_port_ = std::stoi(read_text(root_ / "out/https.ready"));
  }
}

// The GDBus and X connections are closed before their servers are stopped, and peers are stopped
// before the bus they are connected to.
Desktop::~Desktop() {
  if (bus_connection_ != nullptr) {
    g_dbus_connection_close_sync(static_cast<GDBusConnection*>(bus_connection_), nullptr, nullptr);
    g_object_unref(static_cast<GDBusConnection*>(bus_connection_));
  }
  if (x_display_ != nullptr) XCloseDisplay(static_cast<Display*>(x_display_));
  for (auto& p : peers_) p.stop(2s);
  bus_.stop(2s);
  x_.stop(2s);
  std::error_code ec;
  fs::remove_all(root_, ec);
}

// These match the XDG_DATA_HOME and XDG_STATE_HOME values given by env().
fs::path Desktop::data_dir() const { return root_ / "data" / std::string(build::bundle_identifier); }
fs::path Desktop::log_file() const {
  return root_ / "state" / std::string(build::bundle_identifier) / "logs" / "halvi-desktop.log";
}
fs::path Desktop::autostart_dir() const { return root_ / "config" / "autostart"; }

// Builds the environment from scratch; only PATH comes from the test process. start_x calls this
// before display_ is set, so Xvfb gets an empty DISPLAY.
Env Desktop::env() const {
  Env e;
  const char* path = std::getenv("PATH");
  e["PATH"] = path ? path : "/usr/bin:/bin";
  e["HOME"] = (root_ / "home").string();
  e["XDG_DATA_HOME"] = (root_ / "data").string();
  e["XDG_STATE_HOME"] = (root_ / "state").string();
  e["XDG_CONFIG_HOME"] = (root_ / "config").string();
  e["XDG_CACHE_HOME"] = (root_ / "cache").string();
  e["XDG_RUNTIME_DIR"] = (root_ / "runtime").string();
  e["XDG_DATA_DIRS"] = "/usr/local/share:/usr/share";
  e["TMPDIR"] = (root_ / "tmp").string();
  e["DISPLAY"] = display_;
  e["NO_AT_BRIDGE"] = "1";
  e["GDK_BACKEND"] = "x11";
  e["LANG"] = "C.UTF-8";
  // With no test bus, the address points at a socket that does not exist, so bus connections fail
  // instead of reaching another session bus.
  if (!bus_address_.empty())
    e["DBUS_SESSION_BUS_ADDRESS"] = bus_address_;
  else
    e["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (root_ / "runtime" / "no-bus").string();
  return e;
}

// -displayfd makes Xvfb pick a free display number and write it to the pipe. The parent closes its
// copy of the write end, so read_line sees end of file if Xvfb dies. For example, "1" becomes
// ":1".
void Desktop::start_x() {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  auto x = Child::start(
      {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp", "-noreset"},
      env(), root_ / "out/xvfb.log", fds[1]);
  ::close(fds[1]);
  if (!x) throw std::runtime_error("Xvfb: " + x.error());
  x_ = std::move(x).value();
  auto line = read_line(fds[0], 30s);
  ::close(fds[0]);
  if (!line) throw std::runtime_error("Xvfb did not start: " + read_text(root_ / "out/xvfb.log"));
  display_ = ":" + *line;
  // The handler is installed before XOpenDisplay, so it covers this connection from the start.
  XSetErrorHandler(ignore_x_errors);
  x_display_ = XOpenDisplay(display_.c_str());
  if (x_display_ == nullptr) throw std::runtime_error("cannot open " + display_);
}

// --nofork keeps dbus-daemon as the direct child, so Child tracks it, and --print-address writes
// its address to the pipe. The connection flags make GDBus authenticate and register with the bus,
// so this connection gets a unique name and can call peers.
void Desktop::start_bus() {
  write_text(root_ / "bus.conf", bus_config);
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  auto bus = Child::start({"dbus-daemon", "--config-file=" + (root_ / "bus.conf").string(), "--nofork",
                           "--print-address=" + std::to_string(fds[1])},
                          env(), root_ / "out/bus.log", fds[1]);
  ::close(fds[1]);
  if (!bus) throw std::runtime_error("dbus-daemon: " + bus.error());
  bus_ = std::move(bus).value();
  auto line = read_line(fds[0], 30s);
  ::close(fds[0]);
  if (!line) throw std::runtime_error("the session bus did not start");
  bus_address_ = *line;
  GError* error = nullptr;
  bus_connection_ =
      g_dbus_connection_new_for_address_sync(bus_address_.c_str(),
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error);
  if (bus_connection_ == nullptr) {
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    throw std::runtime_error("cannot connect to the test bus: " + why);
  }
}

// Each peer gets the path of its ready file as its last argument and has 30 seconds to create it.
// The peer is stored before the wait, so if the constructor throws, destroying peers_ still stops
// it.
void Desktop::start_peer(const std::vector<std::string>& args, const std::string& name) {
  fs::path ready = root_ / "out" / (name + ".ready");
  std::vector<std::string> argv = args;
  argv.push_back(ready.string());
  auto peer = Child::start(argv, env(), root_ / "out" / (name + ".log"));
  if (!peer) throw std::runtime_error(name + ": " + peer.error());
  peers_.push_back(std::move(peer).value());
  if (!wait_until([&] { return fs::exists(ready); }, 30s))
    throw std::runtime_error(name + " did not start: " + read_text(root_ / "out" / (name + ".log")));
}

// The shell script appends its first argument to out/opened.txt, so opening "tel:123" adds the
// line "tel:123". Both mimeapps.list files name the test entry as the default handler for each of
// the five schemes.
void Desktop::make_opener() {
  // The system's link opener: every scheme the program may open goes to a
  // script that writes the address down.
  fs::path script = root_ / "opener.sh";
  write_text(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + (root_ / "out/opened.txt").string() + "'\n");
  fs::permissions(script, fs::perms::owner_all);
  const char* schemes[] = {"http", "https", "mailto", "tel", "whatsapp"};
  std::string mime, defaults = "[Default Applications]\n";
  for (const char* s : schemes) {
    mime += std::string("x-scheme-handler/") + s + ";";
    defaults += std::string("x-scheme-handler/") + s + "=halvi-test-opener.desktop\n";
  }
  write_text(root_ / "data/applications/halvi-test-opener.desktop",
             "[Desktop Entry]\nType=Application\nName=Test opener\nNoDisplay=true\nExec=" + script.string() +
                 " %u\nMimeType=" + mime + "\n");
  write_text(root_ / "config/mimeapps.list", defaults);
  write_text(root_ / "data/applications/mimeapps.list", defaults);
}

// Makes a test CA, a server key and CSR, and a server certificate signed by that CA. Its subject
// names list every test host plus *.halvi.example, and it is valid for two days. The CA bundle is
// the system bundle with the test CA appended, so the program trusts both.
void Desktop::make_tls() {
  fs::path tls = root_ / "tls";
  fs::create_directories(tls);
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < std::size(test_hosts); ++i) san += (i ? ",DNS:" : "DNS:") + std::string(test_hosts[i]);
  write_text(tls / "ext.cnf", san + ",DNS:*.halvi.example\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n");
  // Throws when openssl cannot start, has not finished after 60 seconds (nullopt compares unequal
  // to 0), or exits non-zero.
  auto run = [&](std::vector<std::string> argv) {
    auto c = Child::start(argv, env(), root_ / "out/openssl.log");
    if (!c || c->wait(60s) != 0) throw std::runtime_error("openssl failed: " + read_text(root_ / "out/openssl.log"));
  };
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       (tls / "ca.key").string(),
       "-out",
       (tls / "ca.crt").string(),
       "-days",
       "2",
       "-subj",
       "/CN=Halvi test CA",
       "-addext",
       "basicConstraints=critical,CA:TRUE",
       "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"});
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       (tls / "server.key").string(), "-out", (tls / "server.csr").string(), "-subj", "/CN=pos.halvi.example"});
  run({"openssl", "x509", "-req", "-in", (tls / "server.csr").string(), "-CA", (tls / "ca.crt").string(), "-CAkey",
       (tls / "ca.key").string(), "-CAcreateserial", "-out", (tls / "server.crt").string(), "-days", "2", "-extfile",
       (tls / "ext.cnf").string()});
  hosts_file_ = tls / "hosts";
  std::string hosts = read_text("/etc/hosts") + "\n127.0.0.1";
  for (const char* h : test_hosts) hosts += std::string(" ") + h;
  write_text(hosts_file_, hosts + "\n");
  ca_bundle_ = tls / "ca-certificates.crt";
  write_text(ca_bundle_, read_text("/etc/ssl/certs/ca-certificates.crt") + "\n" + read_text(tls / "ca.crt"));
}

// Finds out once per test process whether unshare can create a private mount namespace here. The
// static caches the answer, so every Program asks only once.
bool Desktop::can_map_names() {
  static const bool can = [] {
    auto c = Child::start({"unshare", "--mount", "--propagation", "private", "true"}, Env{{"PATH", "/usr/bin:/bin"}},
                          "/dev/null");
    return c && c->wait(20s) == 0;
  }();
  return can;
}

void Desktop::write_settings(const Json& settings) const { write_text(settings_file(), dump_pretty(settings)); }

// Returns null both when the file is missing and when it is not valid JSON.
Json Desktop::read_settings() const {
  if (!fs::exists(settings_file())) return nullptr;
  Json v = parse_or_discarded(read_text(settings_file()));
  return v.is_discarded() ? Json(nullptr) : v;
}

// Blank lines are skipped. If nothing has been opened, the file is missing and the list is empty.
std::vector<std::string> Desktop::opened_links() const {
  std::vector<std::string> out;
  std::istringstream in(read_text(root_ / "out/opened.txt"));
  std::string line;
  while (std::getline(in, line))
    if (!line.empty()) out.push_back(line);
  return out;
}

std::vector<Json> Desktop::notifications() const { return read_json_lines(root_ / "out/notifications.jsonl"); }

// params_text uses GVariant text syntax, such as "('name',)", and an empty text sends no
// parameters. GDBus checks the reply against reply_type, and the call times out after 20 seconds.
// The reply tuple comes back as a JSON array.
Result<Json> Desktop::call(const std::string& dest, const std::string& path, const std::string& iface,
                           const std::string& method, const std::string& params_text,
                           const std::string& reply_type) const {
  if (bus_connection_ == nullptr) return fail("no session bus");
  GError* error = nullptr;
  GVariant* params = nullptr;
  if (!params_text.empty()) {
    params = g_variant_parse(nullptr, params_text.c_str(), nullptr, nullptr, &error);
    if (params == nullptr) {
      std::string why = error ? error->message : "";
      g_clear_error(&error);
      return fail("bad parameters: " + why);
    }
  }
  GVariant* reply = g_dbus_connection_call_sync(static_cast<GDBusConnection*>(bus_connection_), dest.c_str(),
                                                path.c_str(), iface.c_str(), method.c_str(), params,
                                                reply_type.empty() ? nullptr : G_VARIANT_TYPE(reply_type.c_str()),
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (reply == nullptr) {
    std::string why = error ? error->message : "";
    g_clear_error(&error);
    return fail(why);
  }
  Json out = variant_to_json(reply);
  g_variant_unref(reply);
  return out;
}

bool Desktop::name_has_owner(const std::string& name) const {
  auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                "('" + name + "',)", "(b)");
  // The (b) reply becomes a one-element array such as [true]; any failure counts as false.
  return r && r->is_array() && !r->empty() && (*r)[0].is_boolean() && (*r)[0].get<bool>();
}

Status Desktop::activate_action(const std::string& action, std::optional<std::string> parameter) const {
  // Escapes quotes and backslashes for the GVariant text syntax, so it's becomes 'it\'s'.
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'' || c == '\\') out.push_back('\\');
      out.push_back(c);
    }
    return out + "'";
  };
  // Matches org.gtk.Actions.Activate(s, av, a{sv}). For action "menu" with parameter "-", this
  // gives "('menu', [<'-'>], @a{sv} {})"; with no parameter, the typed empty array "@av []" is
  // sent.
  std::string params =
      "(" + quote(action) + ", " + (parameter ? "[<" + quote(*parameter) + ">]" : "@av []") + ", @a{sv} {})";
  auto r = call(std::string(build::bundle_identifier), object_path_of(build::bundle_identifier), "org.gtk.Actions",
                "Activate", params, "()");
  if (!r) return std::move(r).take_error();
  return ok();
}

// Uses the most recent registration the watcher logged. A service that starts with '/' is an
// object path on the sender's connection; any other service is a bus name with the default path.
std::optional<Json> Desktop::tray_item() const {
  auto regs = read_json_lines(root_ / "out/watcher.jsonl");
  if (regs.empty()) return std::nullopt;
  const Json& last = regs.back();
  std::string sender = last.value("sender", "");
  std::string service = last.value("service", "");
  std::string dest = sender, path = "/StatusNotifierItem";
  if (!service.empty() && service[0] == '/')
    path = service;
  else if (!service.empty())
    dest = service;
  auto r = call(dest, path, "org.freedesktop.DBus.Properties", "GetAll", "('org.kde.StatusNotifierItem',)", "(a{sv})");
  if (!r || r->empty()) return std::nullopt;
  Json item = (*r)[0];
  // _service records where the item lives, so tray_menu and click_tray_entry send their menu calls
  // to the same destination.
  item["_service"] = dest;
  return item;
}

std::vector<MenuEntry> Desktop::tray_menu() const {
  std::vector<MenuEntry> out;
  auto item = tray_item();
  if (!item || !item->contains("Menu")) return out;
  // GetLayout(parent 0, depth -1, all properties) returns (revision, (id, properties, children)).
  auto r = call((*item)["_service"].get<std::string>(), (*item)["Menu"].get<std::string>(), "com.canonical.dbusmenu",
                "GetLayout", "(0, -1, @as [])", "(u(ia{sv}av))");
  if (!r || r->size() < 2) return out;
  const Json& layout = (*r)[1];
  if (!layout.is_array() || layout.size() < 3) return out;
  // Only the root's direct children are listed; entries nested inside submenus are not flattened
  // in. Hidden entries are dropped, and a missing enabled property counts as true.
  for (const Json& child : layout[2]) {
    if (!child.is_array() || child.size() < 2) continue;
    const Json& props = child[1];
    MenuEntry e;
    e.id = child[0].get<int>();
    e.label = props.value("label", "");
    e.enabled = props.value("enabled", true);
    e.separator = props.value("type", "") == "separator";
    if (!props.value("visible", true)) continue;
    out.push_back(e);
  }
  return out;
}

Status Desktop::click_tray_entry(const std::string& label) const {
  auto item = tray_item();
  if (!item || !item->contains("Menu")) return fail("no tray item");
  // Clicks the first visible entry whose label matches exactly; hidden entries can't be clicked
  // because tray_menu leaves them out.
  for (const auto& e : tray_menu()) {
    if (e.label != label) continue;
    auto r = call((*item)["_service"].get<std::string>(), (*item)["Menu"].get<std::string>(), "com.canonical.dbusmenu",
                  "Event", "(" + std::to_string(e.id) + ", 'clicked', <0>, @u 0)", "()");
    if (!r) return std::move(r).take_error();
    return halvi::ok();
  }
  return fail("no tray entry " + label);
}

// Lists only viewable direct children of the root window. The title comes from _NET_WM_NAME, or
// from WM_NAME when that property is missing; above is set from _NET_WM_STATE. When title is
// given, only exact matches are returned.
std::vector<WindowInfo> Desktop::windows(std::optional<std::string> title) const {
  std::vector<WindowInfo> out;
  auto* d = static_cast<Display*>(x_display_);
  Window root = DefaultRootWindow(d), parent;
  Window* children = nullptr;
  unsigned int n = 0;
  // XSync handles every earlier request on this connection before the tree is queried.
  XSync(d, False);
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return out;
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  Atom above = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
    WindowInfo w;
    w.id = children[i];
    w.width = attrs.width;
    w.height = attrs.height;
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, children[i], net_name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      // UTF8_STRING has format 8, so items is the byte count, up to 4096 bytes (1024 32-bit
      // units).
      w.title.assign(reinterpret_cast<char*>(data), items);
      XFree(data);
    } else {
      char* name = nullptr;
      if (XFetchName(d, children[i], &name) && name != nullptr) {
        w.title = name;
        XFree(name);
      }
    }
    data = nullptr;
    if (XGetWindowProperty(d, children[i], state, 0, 64, False, XA_ATOM, &type, &format, &items, &after, &data) ==
            Success &&
        data != nullptr) {
      auto* atoms = reinterpret_cast<Atom*>(data);
      for (unsigned long k = 0; k < items; ++k)
        if (atoms[k] == above) w.above = true;
      XFree(data);
    }
    XClassHint hint{};
    if (XGetClassHint(d, children[i], &hint)) {
      if (hint.res_class != nullptr) w.wm_class = hint.res_class;
      XFree(hint.res_name);
      XFree(hint.res_class);
    }
    if (!title || w.title == *title) out.push_back(w);
  }
  if (children != nullptr) XFree(children);
  return out;
}

// Sends the WM_DELETE_WINDOW message a window manager sends when the close button is pressed. The
// result only says whether the event was sent, not whether the window closed.
bool Desktop::request_close(unsigned long window) const {
  auto* d = static_cast<Display*>(x_display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  int sent = XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  return sent != 0;
}

// The path is returned even when the capture failed or timed out, so callers should check that the
// file exists.
fs::path Desktop::screenshot(const std::string& name) const {
  fs::path out = root_ / "out" / (name + ".png");
  auto c = Child::start({"import", "-window", "root", out.string()}, env(), root_ / "out/import.log");
  if (c) c->wait(60s);
  return out;
}

// The "%k" format prints the number of distinct colours. A region such as "100x50+10+20" crops the
// picture first, and +repage drops the old canvas offset.
int Desktop::unique_colours(const fs::path& picture, const std::string& region) {
  fs::path text = picture;
  text += ".colours";
  std::vector<std::string> argv = {"convert", picture.string()};
  if (!region.empty()) argv.insert(argv.end(), {"-crop", region, "+repage"});
  argv.insert(argv.end(), {"-format", "%k", "info:"});
  std::error_code ec;
  // Child::start appends to its output file, so the old count is removed first to keep stoi from
  // reading stale text.
  fs::remove(text, ec);
  auto c = Child::start(argv, Env{{"PATH", "/usr/local/bin:/usr/bin:/bin"}}, text);
  // A failed run, a timeout or text that isn't a number all give 0.
  if (!c || c->wait(60s) != 0) return 0;
  try {
    return std::stoi(read_text(text));
  } catch (...) {
    return 0;
  }
}

std::string Desktop::https_url(const std::string& host, const std::string& path) const {
  return "https://" + host + ":" + std::to_string(https_port_) + path;
}

void Desktop::serve(const std::string& path, const std::string& content) const {
  // Leading slashes are stripped because joining an absolute path would replace the www root;
  // "/pos.html" becomes www/pos.html.
  write_text(root_ / "www" / path.substr(path.find_first_not_of('/')), content);
}

std::vector<Json> Desktop::https_requests() const { return read_json_lines(root_ / "out/https.jsonl"); }

// ---- Program ----

fs::path Program::program_path(bool probe, bool automation) {
  if (probe) return fs::path(HALVI_BINARY_DIR) / "tests" / "halvi-desktop-probe";
  if (automation) return fs::path(HALVI_BINARY_DIR) / "tests" / "halvi-desktop-driven";
  return fs::path(HALVI_BINARY_DIR) / "src" / "shell" / "halvi-desktop";
}

Program::Program(Desktop& desktop, ProgramOptions options)
    : desktop_(desktop),
      path_(options.program.empty() ? program_path(options.probe, options.automation) : options.program) {
  static int counter = 0;
  // The static counter gives each Program in a test process its own log, program-1.log,
  // program-2.log and so on.
  output_ = desktop.root() / "out" / ("program-" + std::to_string(++counter) + ".log");
  Env env = desktop.env();
  // extra_env entries override the desktop's values.
  for (auto& [k, v] : options.extra_env) env[k] = v;
  std::vector<std::string> argv = {path_.string()};
  if (options.automation) {
    // The inspector listens on a free local port, and WebDriver later connects to that port.
    inspector_port_ = free_port();
    env["WEBKIT_INSPECTOR_SERVER"] = "127.0.0.1:" + std::to_string(inspector_port_);
    argv.push_back("--automation");
  }
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  // Inside a private mount namespace, the test hosts file and CA bundle are bind-mounted over the
  // system files for this process tree only. sh takes the two paths as $1 and $2 ("sh" is $0),
  // shifts them away and execs the real command line.
  if (options.map_names) {
    std::vector<std::string> wrapped = {
        "unshare",
        "--mount",
        "--propagation",
        "private",
        "sh",
        "-c",
        "mount --bind \"$1\" /etc/hosts && mount --bind \"$2\" /etc/ssl/certs/ca-certificates.crt && shift 2 && "
        "exec \"$@\"",
        "sh",
        desktop.hosts_file().string(),
        desktop.ca_bundle().string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  } else if (Desktop::can_map_names()) {
    // Without the test's certificates, but still with its host names.
    std::vector<std::string> wrapped = {"unshare",
                                        "--mount",
                                        "--propagation",
                                        "private",
                                        "sh",
                                        "-c",
                                        "mount --bind \"$1\" /etc/hosts && shift && exec \"$@\"",
                                        "sh",
                                        desktop.hosts_file().string()};
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    argv = std::move(wrapped);
  }
  // If the start fails, child_ is left as it was, and wait_ready sees a process that isn't
  // running.
  auto child = Child::start(argv, env, output_);
  if (child) child_ = std::move(child).value();
}

Program::~Program() { child_.stop(); }

// SIGKILL gives no chance to clean up. The wait that follows reaps the process and records its
// status.
void Program::kill_now() {
  if (child_.pid() > 0 && child_.running()) ::kill(child_.pid(), SIGKILL);
  child_.wait(30s);
}

std::string Program::output() const { return read_text(output_); }

// Counts each occurrence of the start line in the log; two starts in one log, for example, give 2.
std::size_t Program::starts() const {
  const std::string line = "Halvi desktop " + app_version + " starting";
  std::string out = output();
  std::size_t n = 0;
  for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
  return n;
}

bool Program::wait_ready(std::chrono::milliseconds timeout) {
  return wait_until(
      [&] {
        // A process that has exited is never ready, so wait_ready keeps trying until the timeout.
        if (!child_.running()) return false;
        if (output().find("Halvi desktop " + halvi::testing::app_version + " starting") == std::string::npos)
          return false;
        if (desktop_.bus_address().empty()) {
          std::this_thread::sleep_for(500ms);  // no bus to wait on: let the set-up finish
          return true;
        }
        // The main thread answers actions only once the set-up has returned;
        // a choice no menu has is the barrier.
        return desktop_.activate_action("menu", "-").ok();
      },
      timeout);
}

// ---- WebDriver ----

WebDriver::WebDriver(Program& program) {
  // The log goes in the system temp folder, named by process id and a per-process counter.
  static int counter = 0;
  port_ = free_port();
  output_ = fs::temp_directory_path() /
            ("halvi-webdriver-" + std::to_string(::getpid()) + "-" + std::to_string(++counter) + ".log");
  auto driver = Child::start({"WebKitWebDriver", "--port=" + std::to_string(port_),
                              "--target=127.0.0.1:" + std::to_string(program.inspector_port())},
                             Env{{"PATH", "/usr/bin:/bin"}}, output_);
  if (!driver) {
    error_ = driver.error();
    return;
  }
  driver_ = std::move(driver).value();
  // Waits up to 30 seconds for /status to answer. Failures set error_ rather than throwing, so
  // callers must check for them.
  bool up = wait_until([&] { return request("GET", "/status", nullptr).ok(); }, 30s);
  if (!up) {
    error_ = "WebKitWebDriver did not start: " + read_text(output_);
    return;
  }
  Json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"webkitgtk:browserOptions", Json::object()},
                   {"timeouts", {{"script", 30000}, {"pageLoad", 30000}, {"implicit", 0}}},
                   // A page's own dialog stays up until a test accepts it.
                   {"unhandledPromptBehavior", "ignore"}}}}}};
  // Retries session creation for up to 60 seconds; error_ keeps the message from the latest failed
  // attempt.
  wait_until(
      [&] {
        auto r = request("POST", "/session", caps);
        if (!r) {
          error_ = r.error();
          return false;
        }
        session_ = (*r).value("sessionId", "");
        return !session_.empty();
      },
      60s);
}

// The session is deleted before the driver stops, so the driver can end it cleanly.
WebDriver::~WebDriver() {
  if (!session_.empty()) (void)request("DELETE", "/session/" + session_, nullptr);
  driver_.stop(5s);
  std::error_code ec;
  fs::remove(output_, ec);
}

// Uses a new curl handle per request. Only POST sends a body, and a null body gives an empty one.
// NOPROXY "*" keeps proxy settings in the environment from redirecting the local call. The reply's
// "value" is returned, and an error object inside it becomes a failure "error: message".
Result<Json> WebDriver::request(const std::string& method, const std::string& path, const Json& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return fail("curl");
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  std::string response, payload = body.is_null() ? std::string() : dump_compact(body);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 90L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method == "POST") curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
  CURLcode rc = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
  Json parsed = parse_or_discarded(response);
  if (parsed.is_discarded() || !parsed.is_object()) return fail("not JSON: " + response);
  Json value = parsed.value("value", Json());
  if (value.is_object() && value.contains("error"))
    return fail(value.value("error", "") + ": " + value.value("message", ""));
  return value;
}

// The callback is arguments[0], so this script relies on being passed no script arguments.
Result<Json> machine_uid_from_page(WebDriver& driver) {
  return driver.execute_async(R"(
    var done = arguments[0];
    window.ipcRenderer.once('machineuid-reply', function (e, id) { done(id); });
    window.ipcRenderer.send('machineuid');)");
}

// Pages are written before the program starts. The program runs under automation with the test
// host names and certificates mapped, so pos.halvi.example reaches the local HTTPS peer and its
// certificate is trusted.
PosWindow::PosWindow(const std::map<std::string, std::string>& pages, ProgramOptions options,
                     DesktopOptions desktop_options)
    : desktop(desktop_options.with_https()) {
  for (const auto& [name, body] : pages) desktop.serve(name, body);
  url = desktop.https_url("pos.halvi.example", "/pos.html");
  program.emplace(desktop, options.automate().with_mapped_names());
}

// Order matters: the driver needs a ready program with its inspector port, and success also
// requires the page URL after navigation to equal the requested one exactly.
bool PosWindow::start() {
  if (!program->wait_ready()) return false;
  driver.emplace(*program);
  return driver->ok() && driver->navigate(url).ok() && driver->url().value_or("") == url;
}

Json WebDriver::run(const std::string& script, const Json& args) {
  auto r = execute(script, args);
  // Driver errors come back as {"driver": message} instead of a failure, so a test can compare one
  // Json value.
  return r ? *r : Json{{"driver", r.error()}};
}

Result<Json> WebDriver::execute(const std::string& script, const Json& args) {
  return request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

Result<Json> WebDriver::execute_async(const std::string& script, const Json& args) {
  return request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

Status WebDriver::accept_alert() {
  auto r = request("POST", "/session/" + session_ + "/alert/accept", Json::object());
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Status WebDriver::navigate(const std::string& url) {
  auto r = request("POST", "/session/" + session_ + "/url", {{"url", url}});
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Status WebDriver::set_window_size(int width, int height) {
  auto r = request("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Status WebDriver::click(const std::string& css) {
  auto found = request("POST", "/session/" + session_ + "/element", {{"using", "css selector"}, {"value", css}});
  if (!found) return std::move(found).take_error();
  // An element reply is an object with a single key; that key's value is the element id.
  if (!found->is_object() || found->empty()) return fail("no element " + css);
  std::string id = found->begin().value().get<std::string>();
  auto r = request("POST", "/session/" + session_ + "/element/" + id + "/click", Json::object());
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Result<std::string> WebDriver::url() {
  auto r = request("GET", "/session/" + session_ + "/url", nullptr);
  if (!r) return std::move(r).take_error();
  // A value that is not a string gives an empty string.
  return r->is_string() ? r->get<std::string>() : std::string();
}

std::vector<std::string> WebDriver::window_handles() {
  std::vector<std::string> out;
  auto r = request("GET", "/session/" + session_ + "/window/handles", nullptr);
  if (r && r->is_array())
    for (const auto& h : *r) out.push_back(h.get<std::string>());
  return out;
}

Status WebDriver::switch_to(const std::string& handle) {
  auto r = request("POST", "/session/" + session_ + "/window", {{"handle", handle}});
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Status WebDriver::switch_to_frame(int index) {
  // A number selects a child frame by index; the null id in switch_to_top goes back to the
  // top-level page.
  auto r = request("POST", "/session/" + session_ + "/frame", {{"id", index}});
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Status WebDriver::switch_to_top() {
  auto r = request("POST", "/session/" + session_ + "/frame", {{"id", nullptr}});
  if (!r) return std::move(r).take_error();
  return halvi::ok();
}

Json invoke(WebDriver& driver, const std::string& command, const Json& args) {
  // The callback is the last argument, after [command, args]. Both outcomes of the promise are
  // wrapped, as {resolved: v} or {rejected: text}, so a rejected call is not a driver error.
  auto r = driver.execute_async(
      "var done = arguments[arguments.length - 1];"
      "window.__HALVI_IPC__.invoke(arguments[0], arguments[1]).then("
      "  function (v) { done({resolved: v}); }, function (e) { done({rejected: String(e)}); });",
      Json{command, args});
  return r ? *r : Json{{"driver", r.error()}};
}

}  // namespace halvi::testing
