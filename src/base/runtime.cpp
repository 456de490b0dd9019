#include "runtime.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include "logging.hpp"

namespace halvi {

namespace {

unsigned worker_count(unsigned workers) {
  return workers != 0 ? workers : std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
}

}  // namespace

// The concurrency hint tells the scheduler how many threads run it: with
// one, work posted from that thread stays in its own queue and wakes nobody.
Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    : workers_(worker_count(workers)),
      io_(static_cast<int>(workers_)),
      work_(asio::make_work_guard(io_)),
      blocking_(std::max(1u, blocking_threads)) {
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop(std::chrono::steady_clock::time_point threads_until) {
  if (stopped_) return;
  stopped_ = true;
  {
    std::unique_lock lock(own_mutex_);
    own_ended_.wait_until(lock, threads_until, [this] {
      for (const auto& t : own_threads_)
        if (!t.done) return false;
      return true;
    });
  }
  giving_up_ = true;
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  // A pool thread still running finishes before the context it resumes on goes.
  blocking_.stop();
  lookups_.stop();
  blocking_.join();
  lookups_.join();
  std::list<OwnThread> own;
  {
    std::lock_guard lock(own_mutex_);
    own_closed_ = true;
    own.swap(own_threads_);
  }
  for (auto& t : own) t.thread.join();
}

bool Runtime::start_thread(std::function<void()> job, std::size_t limit) {
  std::list<OwnThread> ended;
  bool started = false;
  {
    std::lock_guard lock(own_mutex_);
    for (auto it = own_threads_.begin(); it != own_threads_.end();) {
      auto next = std::next(it);
      if (it->done) ended.splice(ended.end(), own_threads_, it);
      it = next;
    }
    // What is left in the list is still running.
    if (!own_closed_ && own_threads_.size() < limit) {
      auto slot = own_threads_.emplace(own_threads_.end());
      try {
        // The thread marks its slot under the lock, which is held until the
        // slot owns it.
        slot->thread = std::thread([this, slot, job = std::move(job)] {
          job();
          std::lock_guard done(own_mutex_);
          slot->done = true;
          own_ended_.notify_all();
        });
        started = true;
      } catch (const std::system_error&) {
        own_threads_.erase(slot);
      }
    }
  }
  for (auto& t : ended) t.thread.join();
  return started;
}

void log_task_exception(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    logging::get(logging::lib)->error("task failed: {}", logging::escaped(ex.what()));
  } catch (...) {
    logging::get(logging::lib)->error("task failed");
  }
}

void Runtime::spawn(Task<> task) { asio::co_spawn(io_, std::move(task), log_task_exception); }

Task<> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<AsyncSemaphore::Permit> AsyncSemaphore::acquire() {
  // A free permit with nobody waiting is taken at once, without a trip
  // through the executor's queue.
  if (Permit now = try_acquire()) co_return now;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        auto held = std::make_shared<decltype(handler)>(std::move(handler));
        std::function<void()> resume = [ex, held] { asio::post(ex, [held] { std::move (*held)(); }); };
        std::unique_lock lock(mutex_);
        if (permits_ > 0 && waiters_.empty()) {
          --permits_;
          lock.unlock();
          resume();
        } else {
          waiters_.push_back(std::move(resume));
        }
      },
      asio::use_awaitable);
  co_return Permit(this);
}

AsyncSemaphore::Permit AsyncSemaphore::try_acquire() {
  std::lock_guard lock(mutex_);
  if (permits_ > 0 && waiters_.empty()) {
    --permits_;
    return Permit(this);
  }
  return Permit();
}

void AsyncSemaphore::release_one() {
  std::function<void()> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++permits_;
      return;
    }
    // The permit passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  next();
}

}  // namespace halvi
