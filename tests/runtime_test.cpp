/*
 * Tests the runtime's async mutex, semaphore and blocking pool by spawning coroutines onto
 * `rt.io()` with `asio::co_spawn` and `asio::use_future`, then blocking on the futures from the
 * test thread. `hold_lock` and `limited` raise a shared `inside` counter while they hold their
 * lock or permit, and record its peak in `max_inside`, so each test can bound how many ran at
 * once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <numeric>

#include "runtime.hpp"

using namespace halvi;
using namespace std::chrono_literals;

namespace {

Task<> hold_lock(AsyncMutex& m, std::vector<int>& order, std::mutex& om, int id, std::atomic<int>& inside,
                 std::atomic<int>& max_inside) {
  auto guard = co_await m.lock();
  int now = ++inside;
  int prev = max_inside.load();
  // On failure `compare_exchange_weak` reloads `prev`, so the loop ends once the peak is stored or
  // another task already stored a higher one; for example, now 2 and prev 1 stores 2.
  while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
  }
  {
    std::lock_guard l(om);
    order.push_back(id);
  }
  // Sleeping while the guard is held gives a second holder time to overlap, which would lift
  // `max_inside` above 1.
  co_await sleep_for(2ms);
  --inside;
}

Task<> limited(AsyncSemaphore& s, std::atomic<int>& inside, std::atomic<int>& max_inside) {
  auto permit = co_await s.acquire();
  int now = ++inside;
  int prev = max_inside.load();
  while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
  }
  co_await sleep_for(1ms);
  --inside;
}

Task<int> blocking_value(Runtime& rt) {
  auto id = std::this_thread::get_id();
  // The lambda gives -1 if it runs on the coroutine's own thread and 42 on any other thread.
  int v = co_await run_blocking(rt.blocking(), [id] { return std::this_thread::get_id() == id ? -1 : 42; });
  co_return v;
}

Task<> throws_in_blocking(Runtime& rt) {
  co_await run_blocking(rt.blocking(), [] { throw std::runtime_error("boom"); });
}

}  // namespace

TEST(Runtime, MutexServesWaitersInOrderOneAtATime) {
  // One worker: tasks start in the order they were spawned, so each one
  // reaches the lock before the next; the order they get it in is the lock's.
  Runtime rt(1);
  AsyncMutex m;
  std::vector<int> order;
  std::mutex om;
  std::atomic<int> inside{0}, max_inside{0};
  auto first = m.try_lock();  // hold it so every task queues
  ASSERT_TRUE(first);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) {
    done.push_back(asio::co_spawn(rt.io(), hold_lock(m, order, om, i, inside, max_inside), asio::use_future));
  }
  EXPECT_FALSE(m.try_lock());
  // The release is posted behind the 20 spawned tasks on the single worker, so they have all
  // queued on the lock before it is freed.
  asio::post(rt.io(), [&first] { first.release(); });
  for (auto& f : done) f.get();
  EXPECT_EQ(max_inside.load(), 1);
  std::vector<int> expected(20);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  EXPECT_TRUE(m.try_lock());
}

TEST(Runtime, SemaphoreBoundsConcurrency) {
  Runtime rt(4);
  AsyncSemaphore s(3);
  std::atomic<int> inside{0}, max_inside{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < 30; ++i)
    done.push_back(asio::co_spawn(rt.io(), limited(s, inside, max_inside), asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_LE(max_inside.load(), 3);
  // Only the upper bound is strict; how close the tasks come to 3 at once depends on timing.
  EXPECT_GE(max_inside.load(), 1);
}

TEST(Runtime, BlockingPoolRunsElsewhereAndCarriesExceptions) {
  Runtime rt(2);
  EXPECT_EQ(asio::co_spawn(rt.io(), blocking_value(rt), asio::use_future).get(), 42);
  // The exception thrown on the blocking pool comes back through the `co_await` and then through
  // the future's `get`.
  EXPECT_THROW(asio::co_spawn(rt.io(), throws_in_blocking(rt), asio::use_future).get(), std::runtime_error);
}
