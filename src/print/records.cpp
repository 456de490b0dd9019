// The upload of print records: the logger address, the POST on a thread of
// its own and the hand-back of its outcome to the waiting task.

// First, like the other network code of printing.
#include "network_asio.hpp"

#include "records.hpp"

#include <atomic>
#include <chrono>
#include <exception>

#include "halvi/build_config.hpp"
#include "logging.hpp"
#include "sync.hpp"

namespace halvi::print {
namespace {

auto log() { return logging::get(logging::print_target); }

Locked<std::string> logger_url_override;

struct PostCall {
  std::shared_ptr<HttpClient> client;
  std::string url;
  std::string body;
  // The program is ending and waits no longer.
  const std::atomic<bool>* give_up = nullptr;
  Result<HttpResponse> operator()() {
    return client->post(url, {{"content-type", "application/json"}}, std::move(body), std::chrono::seconds(10),
                        give_up);
  }
};

// The client's error text, empty when any answer came.
using UploadChannel = asio::experimental::concurrent_channel<void(asio::error_code, std::string)>;

// One upload on its own thread, handing its outcome to the waiting task.
struct UploadCall {
  PostCall post;
  std::shared_ptr<UploadChannel> done;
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
    done->try_send(asio::error_code(), std::move(error));
  }
};

}  // namespace

std::string logger_url() {
  std::string url = logger_url_override.copy();
  return url.empty() ? std::string(build::logger_url) : url;
}

void set_logger_url(std::string url) { *logger_url_override.lock() = std::move(url); }

Task<> post_print_log(std::shared_ptr<HttpClient> client, Json payload, Runtime* runtime) {
  if (!client) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto done = std::make_shared<UploadChannel>(ex, 1);
  UploadCall call{PostCall{std::move(client), logger_url(), dump_compact(payload), &runtime->giving_up()}, done};
  // Every upload has a thread of its own, so a slow endpoint holds up no
  // other record; a dead one cannot pile up more than the bound.
  if (!runtime->start_thread(std::move(call), max_uploads_in_flight)) {
    log()->debug("logger: {} records in flight, this one is dropped", max_uploads_in_flight);
    co_return;
  }
  auto [ec, error] = co_await done->async_receive(use_tuple);
  if (!ec && !error.empty()) log()->debug("logger: {}", logging::escaped(error));
}

void spawn_print_log(Runtime& runtime, std::shared_ptr<HttpClient> client, Json payload) {
  runtime.spawn(post_print_log(std::move(client), std::move(payload), &runtime));
}

}  // namespace halvi::print
