// The program's web-request client against a real HTTP server on loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "http.hpp"
#include "http_server.hpp"
#include "tcp_printer.hpp"
#include "version.hpp"

namespace halvi {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::Reply;

// The user agent every client here is built with; the server-side checks compare against this same
// string.
const std::string agent = halvi::testing::app_user_agent;

TEST(HttpClient, PostCarriesBodyHeadersAndUserAgent) {
  HttpServer server(Reply{.status = 201, .headers = {{"X-Thing", "value 1"}}, .body = "created"});
  auto client = HttpClient::create(agent);
  ASSERT_TRUE(client.ok());
  // The length 13 is passed explicitly because the body holds a NUL: "binary" (6) + NUL (1) +
  // "body" (4) + newline (1) + 0xff (1); a plain C-string constructor would stop at 6 bytes.
  std::string body("binary\0body\n\xff", 13);
  auto r = (*client)->post(server.url("/print-log?x=1"), {{"Content-Type", "application/json"}, {"X-Custom", "yes"}},
                           body, 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "created");
  // Lookup ignores case: "X-THING" finds the reply's "X-Thing".
  EXPECT_EQ(r->header("X-THING"), "value 1");
  bool found = false;
  // The stored header list itself keeps names in lower case, so "x-thing" must appear exactly.
  for (const auto& [k, v] : r->headers) found = found || k == "x-thing";
  EXPECT_TRUE(found) << "header names are lower case";

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/print-log?x=1");
  EXPECT_EQ(requests[0].body, body);
  EXPECT_EQ(requests[0].header("user-agent"), agent);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("x-custom"), "yes");
  // The client adds no Expect header of its own.
  EXPECT_FALSE(requests[0].header("expect").has_value());
}

TEST(HttpClient, EveryStatusIsAResponse) {
  HttpServer server;
  HttpClient client(agent);
  for (int status : {200, 204, 400, 404, 429, 500, 503}) {
    // A 204 reply carries an empty body; every other status gets a one-byte body.
    server.set_reply(Reply{.status = status, .body = status == 204 ? "" : "b"});
    auto r = client.post(server.url(), {}, "x", 10s);
    // Error statuses such as 404 or 503 still come back as an ok result carrying the status.
    ASSERT_TRUE(r.ok()) << status << ": " << r.error();
    EXPECT_EQ(r->status, status);
  }
}

TEST(HttpClient, RedirectsAreNotFollowed) {
  HttpServer target;
  HttpServer server(Reply{.status = 302, .headers = {{"Location", target.url("/elsewhere")}}, .body = ""});
  HttpClient client(agent);
  auto r = client.post(server.url(), {}, "x", 10s);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header("location"), target.url("/elsewhere"));
  // Exactly one request reached the redirecting server and none reached the Location target.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(target.request_count(), 0u);
}

TEST(HttpClient, TransportFailuresAreErrors) {
  HttpServer silent(Reply{.mode = Reply::Mode::never});
  HttpServer closing(Reply{.mode = Reply::Mode::close_at_once});
  testing::RefusingPort refusing;
  HttpClient client(agent);
  struct Case {
    std::string name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"never answered", silent.url()},
      {"closed without a word", closing.url()},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(refusing.port()) + "/"},
      {"not http", "file:///etc/hostname"},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(refusing.port()) + "/"},
  };
  for (const auto& c : cases) {
    // The short 500ms limit keeps the never-answering server's case brief; the file and ftp URLs
    // are expected to fail as well.
    auto r = client.post(c.url, {}, "x", 500ms);
    EXPECT_FALSE(r.ok()) << c.name;
  }
}

TEST(HttpClient, CancelEndsAWaitingRequest) {
  HttpServer server(Reply{.mode = Reply::Mode::never});
  HttpClient client(agent);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    // Waiting until the server has the request means the cancel lands on a request in flight
    // rather than one not yet sent.
    server.wait_for_requests(1);
    cancel = true;
  });
  // The 120s timeout is far beyond the test's run, so only the cancel flag can end this call.
  auto r = client.post(server.url(), {}, "x", 120s, &cancel);
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "request cancelled");
}

TEST(HttpClient, SharedBetweenThreads) {
  // Each reply is delayed 20ms so the eight requests overlap on the one shared client.
  HttpServer server(Reply{.delay = 20ms});
  auto client = HttpClient::create(agent);
  ASSERT_TRUE(client.ok());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      auto r = (*client)->post(server.url("/" + std::to_string(i)), {}, std::to_string(i), 20s);
      if (r.ok() && r->status == 200) ++good;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good, 8);
  EXPECT_EQ(server.request_count(), 8u);
}

TEST(HttpServer, DecodesChunkedBodiesAndHoldsUntilReleased) {
  // Hold mode records the request but keeps the reply back until release() is called.
  HttpServer server(Reply{.status = 202, .body = "ok", .mode = Reply::Mode::hold});
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(server.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string req =
      "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(server.wait_for_requests(1));
  EXPECT_EQ(server.requests()[0].body, "hello world");
  server.release();
  std::string answer;
  char buf[512];
  // recv may return the reply in pieces, so reading continues until the header end followed by the
  // body "ok" is seen.
  while (answer.find("\r\n\r\nok") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero or negative means the server closed or failed before the full reply arrived.
    ASSERT_GT(n, 0);
    answer.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 202 "));
  ::close(fd);
}

}  // namespace
}  // namespace halvi
