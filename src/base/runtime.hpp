// The asynchronous runtime: Asio with C++20 coroutines on one event-loop
// thread (or a pool of them), a separate pool for blocking calls, timers, and asynchronous locks that hand the permit
// over first come, first served.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

namespace halvi {

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // One event-loop thread unless told otherwise: nothing on it blocks (the
  // pools below take what does), and a task that stays on one thread from
  // start to end is not handed between threads at every wake-up. 0 workers
  // means one per core, 2 to 8.
  explicit Runtime(unsigned workers = 1, unsigned blocking_threads = 8);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  // Whether the event loop runs on one thread only, so that its executor
  // orders handlers as a strand would.
  bool single_threaded() const { return workers_ == 1; }
  asio::thread_pool& blocking() { return blocking_; }
  // Threads for the order broker's name lookups, so that they never wait
  // behind the child processes of the blocking pool.
  asio::thread_pool& lookups() { return lookups_; }

  // Runs `job` on a thread of its own, for calls that wait on the network
  // and must not wait for one another. False (and `job` not run) when `limit`
  // of them are still running, or no thread could be made. stop() waits for
  // those that run.
  bool start_thread(std::function<void()> job, std::size_t limit);
  // Becomes true when stop() has given those threads all the time they get:
  // a job watches it and gives up its call.
  const std::atomic<bool>& giving_up() const { return giving_up_; }

  // Starts a detached task; an exception that escapes it is logged.
  void spawn(Task<> task);

  // Stops the workers and waits for them; the threads of start_thread get
  // until `threads_until` to end before they are told to give up.
  void stop(std::chrono::steady_clock::time_point threads_until = {});

 private:
  unsigned workers_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_;
  asio::thread_pool lookups_{4};
  std::vector<std::thread> threads_;
  struct OwnThread {
    std::thread thread;
    bool done = false;
  };
  std::mutex own_mutex_;
  std::condition_variable own_ended_;
  std::list<OwnThread> own_threads_;  // still running, or ended and not yet joined
  bool own_closed_ = false;
  std::atomic<bool> giving_up_{false};
  bool stopped_ = false;
};

// Completion of a detached task: logs what escaped it.
void log_task_exception(std::exception_ptr e);

Task<> sleep_for(std::chrono::steady_clock::duration d);

// Runs `fn` on the blocking pool and resumes on the caller's executor.
// Exceptions from `fn` are rethrown in the caller.
template <class F>
Task<std::invoke_result_t<F>> run_blocking(asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F>;
  std::exception_ptr error;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool, &error, &fn](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [&error, &fn, ex, h = std::move(handler)]() mutable {
            try {
              fn();
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
  } else {
    std::optional<R> out;
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&pool, &error, &fn, &out](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool, [&error, &fn, &out, ex, h = std::move(handler)]() mutable {
            try {
              out.emplace(fn());
            } catch (...) {
              error = std::current_exception();
            }
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
    if (error) std::rethrow_exception(error);
    co_return std::move(*out);
  }
}

// A counting semaphore for coroutines; waiters are served in arrival order.
class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(std::size_t permits) : permits_(permits) {}

  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* s) : sem_(s) {}
    Permit(Permit&& o) noexcept : sem_(std::exchange(o.sem_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        release();
        sem_ = std::exchange(o.sem_, nullptr);
      }
      return *this;
    }
    ~Permit() { release(); }
    void release() {
      if (sem_ != nullptr) std::exchange(sem_, nullptr)->release_one();
    }
    explicit operator bool() const { return sem_ != nullptr; }

   private:
    AsyncSemaphore* sem_ = nullptr;
  };

  Task<Permit> acquire();
  // A permit when one is free now, else an empty permit.
  Permit try_acquire();

 private:
  void release_one();

  std::mutex mutex_;
  std::size_t permits_;
  std::deque<std::function<void()>> waiters_;
};

// An asynchronous lock with one permit (a printer's lock, the order slot).
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;
  AsyncMutex() : sem_(1) {}
  Task<Guard> lock() { return sem_.acquire(); }
  Guard try_lock() { return sem_.try_acquire(); }

 private:
  AsyncSemaphore sem_;
};

}  // namespace halvi
