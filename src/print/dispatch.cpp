// Dispatch: per-printer locks, the choice of transport, the retry and the
// record of each printer's last result.
#include "dispatch.hpp"

#include <exception>
#include <memory>

#include "clock.hpp"
#include "companion_state.hpp"
#include "escpos.hpp"
#include "logging.hpp"
#include "lp.hpp"
#include "network_transport.hpp"
#include "print_timing.hpp"
#include "sync.hpp"
#include "unicode.hpp"

namespace halvi::print {
namespace {

auto log() { return logging::get(logging::print_target); }

std::string task_failure_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("print task failed: ") + ex.what();
  } catch (...) {
    return "print task failed";
  }
}

// Whether handlers on `ex` never run at the same time as one another.
bool runs_in_order(Runtime& runtime, const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr)
    return true;
  const auto* loop = ex.target<asio::io_context::executor_type>();
  return loop != nullptr && &loop->context() == &runtime.io() && runtime.single_threaded();
}

// A job's share of its printer's lock: found or made in the map, and taken
// out of it again by the last job that holds or waits for it.
class PrinterLockUse {
 public:
  PrinterLockUse(Locked<PrinterLockMap>& map, std::string key) : map_(map), key_(std::move(key)) {
    auto locks = map_.lock();
    auto& entry = (*locks)[key_];
    if (!entry) entry = std::make_shared<AsyncMutex>();
    lock_ = entry;
  }
  ~PrinterLockUse() {
    lock_.reset();
    auto locks = map_.lock();
    // Every other share is taken under the map's lock, so no job can be
    // about to take this one when the map holds the last.
    if (auto it = locks->find(key_); it != locks->end() && it->second.use_count() == 1) locks->erase(it);
  }
  PrinterLockUse(const PrinterLockUse&) = delete;
  PrinterLockUse& operator=(const PrinterLockUse&) = delete;
  AsyncMutex& lock() { return *lock_; }

 private:
  Locked<PrinterLockMap>& map_;
  std::string key_;
  std::shared_ptr<AsyncMutex> lock_;
};

}  // namespace

Task<Status> send_to_printer(PrintHandle host, PrintTarget target, Bytes bytes) {
  Runtime& runtime = host->print_parts().runtime;
  if (auto* u = std::get_if<PrintTarget::Unsupported>(&target.where))
    co_return fail("Printer type \"" + u->printer_type + "\" is not supported in this app");
  if (auto* n = std::get_if<PrintTarget::Network>(&target.where)) {
    std::exception_ptr error;
    try {
      // The connect or write and its deadline race, so they must not share a
      // thread pool's threads unguarded: the attempt runs where the job runs
      // when that is already in order (a strand, or a one-thread loop), else
      // on a strand of its own.
      if (runs_in_order(runtime, co_await asio::this_coro::executor))
        co_return co_await send_network_attempt(n->host, n->port, std::move(bytes));
      auto strand = asio::make_strand(runtime.io());
      co_return co_await asio::co_spawn(strand, send_network_attempt(n->host, n->port, std::move(bytes)),
                                        asio::use_awaitable);
    } catch (...) {
      error = std::current_exception();
    }
    co_return fail(task_failure_text(error));
  }
  std::exception_ptr error;
  try {
    co_return co_await run_lp_job(std::get<PrintTarget::System>(target.where).name, std::move(bytes));
  } catch (...) {
    error = std::current_exception();
  }
  co_return fail(task_failure_text(error));
}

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
  const std::string key = target.lock_key();
  PrinterLockUse use(parts.state.printer_locks, key);
  auto held = co_await use.lock().lock();

  Status outcome = co_await send_to_printer(host, target, bytes);
  if (!outcome.ok() && !target.is_unsupported()) {
    log()->info("print to {} failed ({}), retrying", logging::escaped(key), logging::escaped(outcome.error()));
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
      result.name = unicode::trim(name).empty() ? std::string("Default printer") : name;
      result.kind = "system";
    }
    result.ok = outcome.ok();
    if (!outcome.ok()) result.error = escpos::first_chars(outcome.error(), 120);
    result.at = clock::system_now();
    auto results = parts.companion.results.lock();
    (*results)[result_key(target)] = std::move(result);
  }
  co_return outcome;
}

}  // namespace halvi::print
