/*
 * Sends HTTP(S) POST requests through libcurl and gathers the reply into an HttpResponse. post
 * drives one easy handle inside a multi handle, polling every 100 ms so the caller's cancel flag
 * is noticed. Callbacks append body bytes, capped at 4 MiB, and trimmed, lower-cased header lines
 * to a Transfer. Library setup runs once per process, and both create and post report its failure.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace halvi {
namespace {

// Larger answers are not something any of our peers sends.
constexpr std::size_t max_body = 4 * 1024 * 1024;

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The leading side trims only spaces and tabs; the trailing side also drops the CR LF that ends
// each header line.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// call_once runs curl_global_init one time; every later call returns that first result, so a
// failed setup is never retried.
CURLcode global_init() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return code;
}

// The user's no_proxy list plus loopback: a proxy never stands between this
// program and a service on its own machine.
std::string no_proxy_list() {
  std::string list = "localhost,127.0.0.0/8,::1";
  const char* env = std::getenv("no_proxy");
  if (!env || !*env) env = std::getenv("NO_PROXY");
  if (env && std::string_view(env) == "*") return "*";
  if (env && *env) list = std::string(env) + "," + list;
  return list;
}

struct Transfer {
  HttpResponse response;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  // Returning fewer bytes than offered makes libcurl abort with a write error; too_large lets post
  // report the real reason instead.
  if (t->response.body.size() + n > max_body) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response begins (after "100 Continue", for one): start over.
    t->response.headers.clear();
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t->response.headers.emplace_back(lower_ascii(trim_ascii(line.substr(0, colon))),
                                   std::string(trim_ascii(line.substr(colon + 1))));
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// The match ignores case because stored names are lower-case; among repeated headers the first one
// wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  std::string wanted = lower_ascii(name);
  for (const auto& [k, v] : headers)
    if (k == wanted) return v;
  return std::nullopt;
}

HttpClient::HttpClient(std::string user_agent) : user_agent_(std::move(user_agent)) { global_init(); }

Result<std::shared_ptr<HttpClient>> HttpClient::create(std::string user_agent) {
  if (CURLcode code = global_init(); code != CURLE_OK)
    return fail(std::string("the web-request client could not be set up: ") + curl_easy_strerror(code));
  return std::make_shared<HttpClient>(std::move(user_agent));
}

Result<HttpResponse> HttpClient::post(const std::string& url, const HttpHeaders& headers, std::string body,
                                      std::chrono::milliseconds timeout, const std::atomic<bool>* cancel) const {
  if (CURLcode code = global_init(); code != CURLE_OK) return fail(curl_easy_strerror(code));
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) return fail("out of memory");

  std::unique_ptr<curl_slist, ListDeleter> list;
  // curl_slist_append returns the list head (the same head once nodes exist) or null on failure;
  // release before reset hands ownership over without freeing nodes still in the list, and a
  // failed line is left out.
  auto append = [&](const std::string& line) {
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next) {
      (void)list.release();
      list.reset(next);
    }
  };
  for (const auto& [name, value] : headers) append(name + ": " + value);
  // Small bodies: skip the extra round trip of "Expect: 100-continue".
  append("Expect:");

  Transfer t;
  std::string no_proxy = no_proxy_list();
  CURL* h = easy.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are not followed: a 3xx answer comes back as the response with its status.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, no_proxy.c_str());
  curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent_.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // CURLOPT_POSTFIELDS reads the bytes in place without copying, so `body` must outlive the
  // transfer, which it does as a parameter.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  // At least 1 ms: 0 in libcurl means no timeout, so a zero or negative duration must still time
  // out.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, timeout.count())));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);

  // The multi interface lets the wait be interrupted by `cancel`.
  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return fail("out of memory");
  CURLcode result = CURLE_OK;
  bool cancelled = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (running == 0) {
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left))
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      break;
    }
    // Cancel is checked between poll rounds, so it takes effect within about 100 ms or one burst
    // of data.
    if (cancel && cancel->load()) {
      cancelled = true;
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 100, nullptr);
  }
  // Detached on every path after the add; the multi handle, declared later, is freed before the
  // easy one.
  curl_multi_remove_handle(multi.get(), h);

  // Cancel is checked first, then the size cap, whose write abort would otherwise show as a
  // generic write error.
  if (cancelled) return fail("request cancelled");
  if (t.too_large) return fail("response too large");
  if (result != CURLE_OK) return fail(curl_easy_strerror(result));
  long status = 0;
  // Read from the still-alive easy handle; HTTP error codes such as 404 come back as a successful
  // response.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  t.response.status = status;
  return std::move(t.response);
}

}  // namespace halvi
