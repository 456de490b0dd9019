// GCC 12 at -O2 sees a null pointer in Asio's scheduler that cannot be null
// (compensating_work_started on a reactor thread); the warning is Asio's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop

#include "print.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "escpos.hpp"
#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "number.hpp"
#include "process.hpp"
#include "record.hpp"
#include "sync.hpp"
#include "telemetry.hpp"
#include "unicode.hpp"

namespace halvi {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {
// Completion token that returns an operation's error code inside a tuple instead of throwing, so
// each raced wait below can check failures and timeouts as plain values.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

auto log() { return logging::get(logging::print_target); }

// Shared durations for connect, write, retry pause, lp and lpstat. Readers take a copy through
// timing(), so a concurrent set_timing never changes them partway through a job.
Locked<print::Timing> current_timing;

// Only 'A' to 'Z' are lowered, so multibyte UTF-8 names compare byte for byte: "Kitchen" equals
// "KITCHEN", but "Büro" and "BÜRO" differ.
bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

}  // namespace

std::string PrintTarget::lock_key() const {
  struct {
    std::string operator()(const Network& n) const { return "net:" + n.host + ":" + std::to_string(n.port); }
    std::string operator()(const System& s) const { return "sys:" + s.name; }
    std::string operator()(const Unsupported& u) const { return "x:" + u.printer_type; }
  } key;
  return std::visit(key, where);
}

// An id already held returns false and leaves the order unchanged. A new id goes to the back, and
// the oldest ids are dropped from the front once the count exceeds capacity: with capacity 3
// holding a, b and c, adding d evicts a. The lookup is a linear scan.
bool RecentPrintIds::record_if_new(std::string id) {
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  ids_.push_back(std::move(id));
  while (ids_.size() > capacity) ids_.pop_front();
  return true;
}

namespace print {
namespace {

// ---- Reading print jobs -------------------------------------------------------

// A field whose JSON null counts as absent.
std::optional<Json> optional_value(const Json* v) {
  if (v == nullptr || v->is_null()) return std::nullopt;
  return *v;
}

Result<PrintSettings> read_print_settings(const Json& value) {
  // Opens the value as a record of one field; width is kept as raw JSON and only checked later by
  // job_width.
  auto fields = record::Fields::open(value, "struct PrintSettings", 1);
  if (!fields.ok()) return std::move(fields).take_error();
  PrintSettings s;
  s.width = optional_value(fields->get("width", 0));
  return s;
}

Result<PrintOption> read_print_option(const Json& value) {
  auto fields = record::Fields::open(value, "struct PrintOption", 3);
  if (!fields.ok()) return std::move(fields).take_error();
  PrintOption o;
  o.host = optional_value(fields->get("host", 0));
  o.port = optional_value(fields->get("port", 1));
  // A settings field that is null counts as absent and is not read. Any error from the nested read
  // is returned unchanged.
  if (const Json* settings = fields->get("settings", 2); settings != nullptr && !settings->is_null()) {
    auto read = read_print_settings(*settings);
    if (!read.ok()) return std::move(read).take_error();
    o.settings = std::move(read).value();
  }
  return o;
}

// ---- Network transport ------------------------------------------------------

struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;  // the resolver's text when it failed
};

using ResolveChannel = asio::experimental::concurrent_channel<void(asio::error_code, Resolved)>;

// Runs on a pool thread because getaddrinfo blocks; AI_NUMERICSERV makes the port string a plain
// number. On failure only error is set and endpoints stays empty.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  Resolved out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) {
    // EAI_SYSTEM means the reason is in errno, so its text comes from strerror rather than
    // gai_strerror.
    out.error = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(::gai_strerror(rc));
    return out;
  }
  // Addresses keep the resolver's order, which is the order in which connections are tried;
  // entries of other families are skipped.
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, 4);
      out.endpoints.emplace_back(asio::ip::address_v4(b), port);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, 16);
      // The IPv6 scope id is carried over so a link-local address stays tied to its interface.
      out.endpoints.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id), port);
    }
  }
  ::freeaddrinfo(found);
  return out;
}

// A literal address ("192.168.1.50", "::1", "[fe80::1%eth0]") needs no
// resolver.
std::optional<asio::ip::address> literal_address(std::string_view host) {
  asio::error_code ec;
  std::string text(host);
  // Brackets are stripped only when both are present. "[fe80::1%eth0]" is parsed as IPv6 with its
  // scope, while a host name such as "printer.local" fails both parses and goes to the resolver.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    auto v6 = asio::ip::make_address_v6(text.substr(1, text.size() - 2), ec);
    if (!ec) return asio::ip::address(v6);
    return std::nullopt;
  }
  auto a = asio::ip::make_address(text, ec);
  if (!ec) return a;
  return std::nullopt;
}

// Resolution runs on the blocking pool; when the deadline passes first the
// coroutine goes on and the lookup's late answer is dropped.
Task<std::optional<Resolved>> resolve_until(asio::thread_pool* pool, std::string host, std::uint16_t port,
                                            std::chrono::steady_clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  // With capacity 1, the pool thread's try_send succeeds even when no one is waiting any more. The
  // shared_ptr captured by the posted task keeps the channel alive after this coroutine has
  // returned.
  auto channel = std::make_shared<ResolveChannel>(ex, 1);
  asio::post(*pool, [channel, host, port] { channel->try_send(asio::error_code(), resolve_blocking(host, port)); });
  asio::steady_timer timer(ex, deadline);
  // The || operator runs both waits and cancels the loser; index 0 means the resolver answered
  // first, any other index means the deadline won.
  auto outcome = co_await (channel->async_receive(use_tuple) || timer.async_wait(use_tuple));
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec, resolved] = std::get<0>(std::move(outcome));
  // A receive error, such as a cancelled channel, is reported the same way as a timeout.
  if (ec) co_return std::nullopt;
  co_return std::move(resolved);
}

Task<Status> send_network_attempt(asio::thread_pool* pool, std::string host, std::uint16_t port, Bytes bytes) {
  // An empty host fails at once, before any timer or lookup is started.
  if (host.empty()) co_return fail("Printer IP address is missing");
  const std::string address = host + ":" + std::to_string(port);
  auto ex = co_await asio::this_coro::executor;
  // Timing is copied once so the whole attempt uses one consistent set of durations.
  const auto durations = timing();
  // One deadline covers resolution and every connection attempt together: with a connect time of 5
  // s and a lookup that takes 3 s, the sockets get the 2 s that are left.
  const auto connect_deadline = std::chrono::steady_clock::now() + durations.connect;

  std::vector<tcp::endpoint> endpoints;
  if (auto literal = literal_address(host)) {
    endpoints.emplace_back(*literal, port);
  } else {
    auto resolved = co_await resolve_until(pool, host, port, connect_deadline);
    if (!resolved) co_return fail("No answer from " + address);
    if (!resolved->error.empty()) co_return fail("Could not connect to " + address + ": " + resolved->error);
    endpoints = std::move(resolved->endpoints);
  }
  // Reached when a lookup succeeded but returned no IPv4 or IPv6 address.
  if (endpoints.empty()) co_return fail("Could not connect to " + address + ": could not resolve to any address");

  tcp::socket socket(ex);
  asio::steady_timer timer(ex);
  asio::error_code last_error;
  bool connected = false;
  for (const auto& endpoint : endpoints) {
    asio::error_code ignored;
    // The socket is closed before each try so async_connect reopens it with the protocol of the
    // next endpoint, because an IPv4 endpoint and an IPv6 endpoint need different sockets.
    socket.close(ignored);
    timer.expires_at(connect_deadline);
    auto outcome = co_await (socket.async_connect(endpoint, use_tuple) || timer.async_wait(use_tuple));
    // If the deadline wins on any endpoint, the whole attempt ends as no answer and the remaining
    // endpoints are not tried.
    if (outcome.index() != 0) co_return fail("No answer from " + address);
    auto [ec] = std::get<0>(outcome);
    if (!ec) {
      connected = true;
      break;
    }
    // Only the latest failure is kept, so the reported reason comes from the last endpoint tried.
    last_error = ec;
  }
  if (!connected) co_return fail("Could not connect to " + address + ": " + last_error.message());

  // Writes go out with MSG_NOSIGNAL: a printer that hangs up gives an error,
  // not SIGPIPE.
  timer.expires_after(durations.write);
  // The write window set just above is not reset afterwards, so it also bounds the read loop
  // below: writing and waiting for the printer to close share one budget.
  auto written = co_await (asio::async_write(socket, asio::buffer(bytes), use_tuple) || timer.async_wait(use_tuple));
  if (written.index() != 0) co_return fail("Printer " + address + " stopped responding");
  auto [write_ec, count] = std::get<0>(written);
  (void)count;
  if (write_ec) co_return fail("Sending to " + address + " failed: " + write_ec.message());
  asio::error_code shutdown_ec;
  // Shutting the sending side sends end of stream, which tells the printer the job is complete
  // while its side can still be read.
  socket.shutdown(tcp::socket::shutdown_send, shutdown_ec);
  if (shutdown_ec) co_return fail("Sending to " + address + " failed: " + shutdown_ec.message());
  // A printer that has said anything (a status report on connect, the answer
  // to a status query in the job) would get a reset on close, and the kernel
  // would drop whatever of the job it still holds. So the job is only done
  // when the printer closes its side; one that never does is closed once the
  // write time is up, as before.
  std::array<char, 1024> discarded;
  // Anything the printer sends is read and thrown away. The loop ends when the shared timer fires
  // or a read reports any error, including end of stream.
  for (;;) {
    auto read = co_await (socket.async_read_some(asio::buffer(discarded), use_tuple) || timer.async_wait(use_tuple));
    if (read.index() != 0) break;
    auto [read_ec, n] = std::get<0>(read);
    (void)n;
    if (read_ec) break;  // end of the printer's side, or it hung up
  }
  asio::error_code ignored;
  socket.close(ignored);
  co_return ok();
}

// Turns an exception caught around a print attempt into failure text, using what() for a
// std::exception and a plain message for anything else.
std::string task_failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("print task failed: ") + ex.what();
  } catch (...) {
    return "print task failed";
  }
}

// Moves its name and bytes into run_lp_job, so each instance is meant to be invoked once.
struct LpCall {
  std::string name;
  Bytes bytes;
  Status operator()() { return run_lp_job(std::move(name), std::move(bytes)); }
};

}  // namespace

Result<PrintJob> read_print_job(const Json& value) {
  // Five fields, each read by its index. A null printerType counts as absent, but a null option or
  // data is rejected as the wrong type.
  auto fields = record::Fields::open(value, "struct PrintJob", 5);
  if (!fields.ok()) return std::move(fields).take_error();
  PrintJob job;
  job.print_id = optional_value(fields->get("printId", 0));
  if (const Json* type = fields->get("printerType", 1); type != nullptr && !type->is_null()) {
    if (!type->is_string()) return record::invalid_type(*type, "a string");
    job.printer_type = type->get<std::string>();
  }
  if (const Json* option = fields->get("option", 2); option != nullptr) {
    // An object or an array is passed on to read_print_option; anything else, null included, fails
    // with the expected type named.
    if (!option->is_object() && !option->is_array()) return record::invalid_type(*option, "struct PrintOption");
    auto read = read_print_option(*option);
    if (!read.ok()) return std::move(read).take_error();
    job.option = std::move(read).value();
  }
  if (const Json* data = fields->get("data", 3); data != nullptr) {
    if (!data->is_array()) return record::invalid_type(*data, "a sequence");
    job.data = data->get<std::vector<Json>>();
  }
  job.refdata = optional_value(fields->get("refdata", 4));
  return job;
}

// Gives the text of a host, port or id. Strings are trimmed, numbers are dumped compactly so 9100
// becomes "9100", and null, booleans, arrays and objects give an empty string.
std::string value_as_trimmed_text(const std::optional<Json>& value) {
  if (!value) return {};
  if (value->is_string()) return std::string(unicode::trim(value->get_ref<const std::string&>()));
  if (value->is_number()) return dump_compact(*value);
  return {};
}

// Accepts a width from 16 to 96 inclusive. The number 48, the string "48" and the string " 48 "
// all give 48, while 100, -5, 48.5 or a missing setting give nullopt.
std::optional<std::size_t> job_width(const PrintJob& job) {
  if (!job.option.settings || !job.option.settings->width) return std::nullopt;
  const Json& w = *job.option.settings->width;
  std::optional<std::uint64_t> value;
  if (w.is_number_unsigned())
    value = w.get<std::uint64_t>();
  else if (w.is_number_integer() && w.get<std::int64_t>() >= 0)
    value = static_cast<std::uint64_t>(w.get<std::int64_t>());
  else if (w.is_string())
    value = number::parse_decimal(unicode::trim(w.get_ref<const std::string&>()));
  if (!value || *value < 16 || *value > 96) return std::nullopt;
  return static_cast<std::size_t>(*value);
}

PrintTarget job_target(const PrintJob& job) {
  // The type is lowercased, so "Network" matches; a missing type becomes the empty string and ends
  // up as unsupported.
  const std::string type = unicode::to_lower(job.printer_type.value_or(std::string()));
  if (type == "network") {
    auto port = parse_port(value_as_trimmed_text(job.option.port));
    // A port that is missing, unparsable or zero falls back to raw_printer_port.
    return PrintTarget::network(value_as_trimmed_text(job.option.host), port && *port != 0 ? *port : raw_printer_port);
  }
  // These types all print through the system queue, with the host field used as the printer name;
  // a blank name later selects the default printer.
  if (type == "usb" || type == "direct" || type == "serial" || type == "default")
    return PrintTarget::system(value_as_trimmed_text(job.option.host));
  return PrintTarget::unsupported(type);
}

// For a failure with refdata {"orderId": 7, "error": "x"}, data becomes {"error": <outcome text>,
// "orderId": 7}. Refdata is merged only when it is an object.
Json printer_callback(std::string_view machine_id, const Status& outcome, const std::optional<Json>& refdata) {
  Json data = Json::object();
  if (outcome.ok())
    data["success"] = "Print Success";
  else
    data["error"] = outcome.error();
  // The outcome's own member always wins over a refdata member of that name.
  if (refdata && refdata->is_object())
    for (const auto& [key, value] : refdata->items())
      if (!data.contains(key)) data[key] = value;
  return Json{{"data", std::move(data)}, {"machineUniqueId", std::string(machine_id)}, {"type", "printer-callback"}};
}

namespace {

// Form used in logs: "Some(...)" around the compact JSON, or "None".
std::string debug_text(const std::optional<Json>& value) {
  return value ? "Some(" + dump_compact(*value) + ")" : std::string("None");
}

// What the page or the order server learns about a job never depends on the
// side channels: their failures stay with them.
template <class F>
void best_effort(F&& fn) {
  // Every exception from fn is swallowed; those derived from std::exception are logged at debug
  // level, others without a trace.
  try {
    fn();
  } catch (const std::exception& e) {
    log()->debug("print side effect failed: {}", e.what());
  } catch (...) {
  }
}

}  // namespace

Task<Result<std::string>> print_job(PrintHandle host, PrintJob job) {
  PrintParts parts = host->print_parts();
  const std::string id = value_as_trimmed_text(job.print_id);
  // A job whose id is blank after trimming skips the duplicate check entirely.
  if (!id.empty()) {
    bool fresh;
    {
      // The guard lives only in this block, so it is released before the coroutine suspends on the
      // print below.
      auto ids = parts.state.printed_ids.lock();
      // The id is recorded before printing, so a job sent again with the same id gets "Already
      // printed" even if its first print failed.
      fresh = ids->record_if_new(id);
    }
    if (!fresh) co_return std::string("Already printed");
  }

  const std::string type = unicode::to_lower(job.printer_type.value_or(std::string()));
  Bytes bytes = escpos::render(job.data, job_width(job));
  PrintTarget target = job_target(job);
  // Unsupported targets are left out of the daily printed and failed counts.
  const bool counted = !target.is_unsupported();

  // dispatch_job serialises jobs per printer and retries a failed job once.
  Status outcome = co_await dispatch_job(host, std::move(target), std::move(bytes));

  if (counted) {
    auto stats = activity::lock_today_stats(parts.activity);
    if (outcome.ok())
      stats->printed += 1;
    else
      stats->failed += 1;
  }

  // The same callback object goes both to the main window and to the print log upload.
  Json callback = printer_callback(parts.machine_id, outcome, job.refdata);
  best_effort([&] { host->emit_to_main("systemlogs", callback); });
  best_effort([&] { spawn_print_log(parts.runtime, parts.web_client, callback); });

  if (outcome.ok()) co_return std::string("Print Success");

  const std::string& error = outcome.error();
  log()->warn("print {} failed: {}", debug_text(job.print_id), error);
  best_effort([&] {
    telemetry::report("print-failed", "Print failed (" + type + "): " + error,
                      std::make_pair(std::string("printer_type"), type));
  });
  // The dialog appears only when refdata.showAlert is the boolean true. Its detail is the error, a
  // newline, then refdata.message if that is a string.
  if (job.refdata && job.refdata->is_object()) {
    auto alert = job.refdata->find("showAlert");
    if (alert != job.refdata->end() && alert->is_boolean() && alert->get<bool>()) {
      auto message = job.refdata->find("message");
      std::string detail = error + "\n";
      if (message != job.refdata->end() && message->is_string()) detail += message->get_ref<const std::string&>();
      best_effort(
          [&] { host->show_message_dialog("error", "Printing failed", "Halvi could not reach the printer.", detail); });
    }
  }
  co_return fail(error);
}

// ---- Print records ---------------------------------------------------------------

namespace {

// Empty means no override, and logger_url then uses the built-in address.
Locked<std::string> logger_url_override;

struct PostCall {
  std::shared_ptr<HttpClient> client;
  std::string url;
  std::string body;
  // Each post has a 10 second limit. Any HTTP response, whatever its status, counts as an answer.
  Result<HttpResponse> operator()() {
    return client->post(url, {{"content-type", "application/json"}}, std::move(body), std::chrono::seconds(10));
  }
};

// The client's error text, empty when any answer came.
using UploadChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

// One upload on its own thread, handing its outcome to the waiting task.
struct UploadCall {
  PostCall post;
  std::shared_ptr<UploadChannel> done;
  // Collects the client's error text or an exception's message, and leaves it empty when any
  // answer came, then signals the waiting task.
  void operator()() {
    std::string error;
    try {
      auto response = post();
      // Any status is an answer: the body is not looked at.
      if (!response.ok()) error = response.error();
    } catch (const std::exception& e) {
      error = e.what();
    }
    // The client goes with the thread's last use of it, not with the task.
    post.client.reset();
    // Capacity 1 means this send never waits, even when the waiting task has gone.
    done->try_send(asio::error_code(), std::move(error));
  }
};

}  // namespace

// Copies the override under its lock; an empty override selects build::logger_url.
std::string logger_url() {
  std::string url = logger_url_override.copy();
  return url.empty() ? std::string(build::logger_url) : url;
}

void set_logger_url(std::string url) { *logger_url_override.lock() = std::move(url); }

Task<> post_print_log(std::shared_ptr<HttpClient> client, Json payload, Runtime* runtime) {
  // Without a client nothing is uploaded.
  if (!client) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<UploadChannel>(ex, 1);
  UploadCall call{PostCall{std::move(client), logger_url(), dump_compact(payload)}, done};
  // Every upload has a thread of its own, so a slow endpoint holds up no
  // other record; a dead one cannot pile up more than the bound.
  if (!runtime->start_thread(std::move(call), max_uploads_in_flight)) {
    // Reached when start_thread refuses the call; the record is then dropped with only a debug
    // line.
    log()->debug("logger: {} records in flight, this one is dropped", max_uploads_in_flight);
    co_return;
  }
  // Waits for the thread's single message; only a non-empty error is logged, at debug level.
  auto [ec, error] = co_await done->async_receive(use_tuple);
  if (!ec && !error.empty()) log()->debug("logger: {}", error);
}

// The caller does not wait for the upload, and its outcome reaches only the debug log.
void spawn_print_log(Runtime& runtime, std::shared_ptr<HttpClient> client, Json payload) {
  runtime.spawn(post_print_log(std::move(client), std::move(payload), &runtime));
}

Task<Status> send_to_printer(PrintHandle host, PrintTarget target, Bytes bytes) {
  Runtime& runtime = host->print_parts().runtime;
  // Unsupported targets fail without touching the network or lp, and dispatch_job does not retry
  // them.
  if (auto* u = std::get_if<PrintTarget::Unsupported>(&target.where))
    co_return fail("Printer type \"" + u->printer_type + "\" is not supported in this app");
  if (auto* n = std::get_if<PrintTarget::Network>(&target.where)) {
    std::exception_ptr error;
    try {
      // A strand of its own: the connect or write and its deadline race
      // without sharing a thread pool's threads unguarded.
      auto strand = asio::make_strand(runtime.io());
      // The attempt's status is returned directly; an exception that escapes it is caught and
      // turned into failure text below.
      co_return co_await asio::co_spawn(
          strand, send_network_attempt(&runtime.lookups(), n->host, n->port, std::move(bytes)), asio::use_awaitable);
    } catch (...) {
      error = std::current_exception();
    }
    co_return fail(task_failure_text(error));
  }
  // A named callable, not a lambda temporary in the co_await: GCC 12 mishandles
  // init-captured strings of such temporaries in coroutine frames.
  LpCall call{std::get<PrintTarget::System>(target.where).name, std::move(bytes)};
  // System targets run lp on the blocking pool so the coroutine's thread is not held while lp
  // runs; an exception from it becomes failure text in the same way.
  std::exception_ptr error;
  try {
    co_return co_await run_blocking(runtime.blocking(), std::move(call));
  } catch (...) {
    error = std::current_exception();
  }
  co_return fail(task_failure_text(error));
}

Timing timing() { return current_timing.copy(); }

void set_timing(Timing t) { *current_timing.lock() = t; }

// Key for the last-result table. System names are lowercased and a blank name becomes "sys:", so
// "HP" and "hp" share one entry; unsupported targets give an empty key.
std::string result_key(const PrintTarget& target) {
  if (auto* n = std::get_if<PrintTarget::Network>(&target.where))
    return "net:" + n->host + ":" + std::to_string(n->port);
  if (auto* s = std::get_if<PrintTarget::System>(&target.where)) {
    if (unicode::trim(s->name).empty()) return "sys:";
    return "sys:" + unicode::to_lower(s->name);
  }
  return {};
}

Task<Status> dispatch_job(PrintHandle host, PrintTarget target, Bytes bytes) {
  PrintParts parts = host->print_parts();
  // Entries in the lock map are created on first use and shared by every later job with the same
  // key.
  const std::string key = target.lock_key();
  std::shared_ptr<AsyncMutex> printer_lock;
  {
    auto locks = parts.state.printer_locks.lock();
    auto& entry = (*locks)[key];
    if (!entry) entry = std::make_shared<AsyncMutex>();
    printer_lock = entry;
  }
  // Held until the coroutine ends, so a second job for the same printer waits for both attempts
  // and the retry pause of the first.
  auto held = co_await printer_lock->lock();

  // bytes is copied into the first attempt so that the retry can still move the original.
  Status outcome = co_await send_to_printer(host, target, bytes);
  // One retry after retry_pause for any failure except an unsupported type.
  if (!outcome.ok() && !target.is_unsupported()) {
    log()->info("print to {} failed ({}), retrying", key, outcome.error());
    co_await sleep_for(timing().retry_pause);
    outcome = co_await send_to_printer(host, target, std::move(bytes));
  }

  if (!target.is_unsupported()) {
    PrinterResult result;
    if (auto* n = std::get_if<PrintTarget::Network>(&target.where)) {
      result.name = n->host + ":" + std::to_string(n->port);
      result.kind = "network";
    } else {
      const auto& name = std::get<PrintTarget::System>(target.where).name;
      // A blank system name is shown as "Default printer", while its key in the table is "sys:".
      result.name = unicode::trim(name).empty() ? std::string("Default printer") : name;
      result.kind = "system";
    }
    result.ok = outcome.ok();
    // The stored error text is cut to its first 120 characters.
    if (!outcome.ok()) result.error = escpos::first_chars(outcome.error(), 120);
    result.at = clock::system_now();
    auto results = parts.activity.results.lock();
    (*results)[result_key(target)] = std::move(result);
  }
  co_return outcome;
}

// Chooses the printer from a fresh list: first an exact name match, then an ASCII case-insensitive
// one. A blank name selects the printer marked as default.
Status run_lp_job(std::string name, Bytes bytes) {
  const auto printers = list_system_printers();
  const std::string requested(unicode::trim(name));
  const SystemPrinter* chosen = nullptr;
  if (!requested.empty()) {
    for (const auto& p : printers)
      if (p.name == requested) {
        chosen = &p;
        break;
      }
    if (chosen == nullptr)
      for (const auto& p : printers)
        if (ascii_equal_ignoring_case(p.name, requested)) {
          chosen = &p;
          break;
        }
    if (chosen == nullptr) return fail("Printer \"" + requested + "\" is not installed on this computer");
  } else {
    for (const auto& p : printers)
      if (p.is_default) {
        chosen = &p;
        break;
      }
    if (chosen == nullptr) return fail("No default printer is set on this computer");
  }

  process::Spec spec;
  // The name goes to lp as one argument of its own; no shell sees it.
  spec.argv = {"lp", "-d", chosen->name, "-t", "Halvi", "-o", "raw"};
  // The job bytes go to lp on standard input; the view does not own them, so bytes must outlive
  // the run.
  spec.input = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  spec.capture_stderr = true;
  // One copy of the limit serves both the run and the timeout message, so the two agree.
  const auto limit = timing().lp;
  spec.time_limit = limit;
  auto run = process::run(spec);
  // A failed start and a timeout get their own messages; any other stage passes the process
  // layer's text through.
  if (run.failure) {
    switch (run.failure->stage) {
      case process::Failure::Stage::Start:
        return fail("Could not start lp: " + run.failure->text);
      case process::Failure::Stage::TimedOut:
        return fail("lp did not finish within " + std::to_string(limit.count()) + " s");
      default:
        return fail(run.failure->text);
    }
  }
  if (run.outcome.success()) return ok();
  // lp's stderr, decoded lossily and trimmed, explains a non-zero exit.
  return fail("lp failed: " + std::string(unicode::trim(process::lossy_utf8(run.outcome.err))));
}

// ---- Test print ---------------------------------------------------------------

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // The bound of 65535 keeps any accepted value within uint16_t before the cast.
  auto value = number::parse_decimal(text, std::numeric_limits<std::uint16_t>::max());
  if (!value) return std::nullopt;
  return static_cast<std::uint16_t>(*value);
}

Result<PrintTarget> test_print_target(std::string_view kind, std::string_view target) {
  const std::string_view trimmed = unicode::trim(target);
  if (kind != "network") return PrintTarget::system(std::string(trimmed));
  const auto colon = trimmed.rfind(':');
  if (colon == std::string_view::npos) return PrintTarget::network(std::string(trimmed), raw_printer_port);
  auto port = parse_port(trimmed.substr(colon + 1));
  if (!port) return fail("Port must be a number");
  return PrintTarget::network(std::string(trimmed.substr(0, colon)), *port);
}

Task<Result<Json>> hv_test_print(PrintHandle host, std::string kind, std::string target) {
  PrintParts parts = host->print_parts();
  auto chosen = test_print_target(kind, target);
  if (!chosen.ok()) co_return std::move(chosen).take_error();
  // The test page names the printer as typed and trimmed, the first 12 characters of the machine
  // id, and the app version.
  const std::vector<std::string> lines = {
      "Printer : " + std::string(unicode::trim(target)),
      "Computer : " + escpos::first_chars(parts.machine_id, 12),
      "App : Halvi desktop " + parts.version_text,
  };
  Bytes page = escpos::test_page(lines);
  // Goes through dispatch_job, so a test page shares the printer lock, the retry and the
  // last-result entry with real jobs.
  Status sent = co_await dispatch_job(host, std::move(chosen).value(), std::move(page));
  if (!sent.ok()) co_return std::move(sent).take_error();
  co_return Json("Test page sent");
}

// ---- System printers ----------------------------------------------------------

namespace {

// Only a failure to run lpstat gives nullopt; otherwise its standard output is returned as lossy
// UTF-8.
std::optional<std::string> lpstat(const char* option) {
  process::Spec spec;
  spec.argv = {"lpstat", option};
  // Untranslated output; printer names stay UTF-8 in this locale.
  spec.env = {{"LC_ALL", "C"}};
  spec.capture_stdout = true;
  spec.time_limit = timing().lpstat;
  auto run = process::run(spec);
  if (run.failure) return std::nullopt;
  return process::lossy_utf8(run.outcome.out);
}

}  // namespace

// Takes the text between the first and second colon, trimmed: "system default destination:
// Office_Laser" gives "Office_Laser", and output with no colon gives an empty string.
std::string default_destination_from(std::string_view output) {
  auto first = output.find(':');
  if (first == std::string_view::npos) return {};
  auto rest = output.substr(first + 1);
  auto second = rest.find(':');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  return std::string(unicode::trim(rest));
}

// Consumes lines from rest up to and including the first non-blank one, which becomes the printer;
// a CR before the LF is dropped and whitespace is trimmed. rest is advanced in place, so repeated
// calls walk the whole output.
std::optional<SystemPrinter> next_system_printer(std::string_view& rest, std::string_view default_name) {
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = end == std::string_view::npos ? rest : rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = unicode::trim(line);
    if (line.empty()) continue;
    SystemPrinter p;
    p.name = std::string(line);
    p.display_name = p.name;
    // An empty default name marks no printer as default.
    p.is_default = !default_name.empty() && p.name == default_name;
    return p;
  }
  return std::nullopt;
}

std::vector<SystemPrinter> list_system_printers() {
  std::string default_name;
  // If lpstat -d fails, no printer is marked default; if lpstat -e fails, the list is empty.
  if (auto out = lpstat("-d")) default_name = default_destination_from(*out);
  std::vector<SystemPrinter> printers;
  auto out = lpstat("-e");
  if (!out) return printers;
  std::string_view rest(*out);
  while (auto p = next_system_printer(rest, default_name)) printers.push_back(std::move(*p));
  return printers;
}

Json to_json(const SystemPrinter& p) {
  return Json{{"name", p.name},     {"displayName", p.display_name}, {"description", p.description},
              {"status", p.status}, {"isDefault", p.is_default},     {"kind", p.kind}};
}

// ordered_json keeps these keys in the order they are written here.
nlohmann::ordered_json to_ordered_json(const SystemPrinter& p) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["name"] = p.name;
  o["displayName"] = p.display_name;
  o["description"] = p.description;
  o["status"] = p.status;
  o["isDefault"] = p.is_default;
  o["kind"] = p.kind;
  return o;
}

Task<Result<nlohmann::ordered_json>> hv_list_printers(PrintHandle host) {
  std::vector<SystemPrinter> printers;
  // Any exception from listing becomes an empty list rather than an error.
  try {
    printers = co_await run_blocking(host->print_parts().runtime.blocking(), [] { return list_system_printers(); });
  } catch (...) {
    printers.clear();
  }
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : printers) list.push_back(to_ordered_json(p));
  co_return list;
}

// ---- Network scan -------------------------------------------------------------

namespace {

// Optional replacement for learn_local_ipv4, read under its lock on each call to local_ipv4.
Locked<LocalAddressSource> local_source;

// Any routable address outside the local network: the UDP socket connected
// to it only picks the route, no packet is sent.
constexpr const char* route_probe_address = "8.8.8.8";
constexpr std::uint16_t route_probe_port = 80;

// An empty source falls back to asking the kernel for the route's local address.
std::optional<asio::ip::address_v4> local_ipv4() {
  LocalAddressSource source = local_source.copy();
  return source ? source() : learn_local_ipv4();
}

using ProbeChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::optional<std::uint32_t>)>;

}  // namespace

std::optional<asio::ip::address_v4> learn_local_ipv4() {
  // getsockname after connect reports the source address the kernel picked for that route. A
  // failed step, or an answer that is not IPv4, gives nullopt, and the socket is closed in every
  // case.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  std::optional<asio::ip::address_v4> out;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  any.sin_port = 0;
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(route_probe_port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
      ::inet_pton(AF_INET, route_probe_address, &remote.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET)
      out = asio::ip::address_v4(ntohl(local.sin_addr.s_addr));
  }
  ::close(fd);
  return out;
}

void set_local_address_source(LocalAddressSource source) { *local_source.lock() = std::move(source); }

// Every hit is reported as open on scan_port with an empty banner.
Json scan_result(std::string_view ip) {
  return Json{{"banner", ""}, {"ip", std::string(ip)}, {"port", scan_port}, {"status", "open"}};
}

// Returns the ip member only when the value is an object whose ip is a string.
std::optional<std::string> json_ip_field(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find("ip");
  if (it == value.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Task<std::optional<asio::ip::address_v4>> probe_host(std::shared_ptr<AsyncSemaphore> permits,
                                                     asio::ip::address_v4 address) {
  // The permit is held until the probe ends, so at most scan_parallel_probes connects run at once.
  auto permit = co_await permits->acquire();
  auto ex = co_await asio::this_coro::executor;
  tcp::socket socket(ex);
  // The timer is armed only after the permit is taken, so time spent waiting for a permit does not
  // count against the connect time.
  asio::steady_timer timer(ex, scan_connect_time);
  auto outcome =
      co_await (socket.async_connect(tcp::endpoint(address, scan_port), use_tuple) || timer.async_wait(use_tuple));
  asio::error_code ignored;
  socket.close(ignored);
  // A timeout, a refusal or any other connect error all mean no printer at this address.
  if (outcome.index() != 0) co_return std::nullopt;
  auto [ec] = std::get<0>(outcome);
  if (ec) co_return std::nullopt;
  co_return address;
}

Task<Json> scan_network() {
  auto local = local_ipv4();
  if (!local) co_return Json::array();
  constexpr std::uint32_t hosts = 254;
  auto ex = co_await asio::this_coro::executor;
  auto permits = std::make_shared<AsyncSemaphore>(scan_parallel_probes);
  // Capacity equals the number of probes, so each completion handler's try_send succeeds even
  // before the loop below receives it.
  auto found_channel = std::make_shared<ProbeChannel>(ex, hosts);
  const std::uint32_t network = local->to_uint() & 0xFFFFFF00u;
  for (std::uint32_t h = 1; h <= hosts; ++h) {
    asio::co_spawn(asio::make_strand(ex), probe_host(permits, asio::ip::address_v4(network | h)),
                   [found_channel](std::exception_ptr e, std::optional<asio::ip::address_v4> found) {
                     std::optional<std::uint32_t> value;
                     // A probe that threw reports the same as one that found nothing.
                     if (!e && found) value = found->to_uint();
                     found_channel->try_send(asio::error_code(), value);
                   });
  }
  std::vector<std::uint32_t> found;
  // Each probe sends exactly one message, so this loop waits for all 254 before returning.
  for (std::uint32_t i = 0; i < hosts; ++i) {
    auto [ec, value] = co_await found_channel->async_receive(use_tuple);
    if (ec) break;
    if (value) found.push_back(*value);
  }
  std::sort(found.begin(), found.end());
  Json results = Json::array();
  for (auto a : found) results.push_back(scan_result(asio::ip::address_v4(a).to_string()));
  co_return results;
}

Task<Result<Json>> hv_scan_network(PrintHandle host) {
  Json results = co_await scan_network();
  // The stored list replaces the previous scan entirely, and becomes empty when nothing answered
  // or no local address was found.
  NetworkPrinterList ips;
  for (const auto& r : results)
    if (auto ip = json_ip_field(r)) ips.push_back(std::move(*ip));
  {
    auto list = host->print_parts().state.network_printers.lock();
    *list = std::move(ips);
  }
  co_return results;
}

}  // namespace print
}  // namespace halvi
