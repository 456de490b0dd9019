/*
 * Creates the program's libcurl client. The first call to create initialises libcurl once for the
 * process and keeps that result, so a failed init fails every later call the same way. Each client
 * gets its own share handle for DNS, TLS sessions and connections. That handle uses one
 * process-wide table with a mutex per libcurl lock-data kind. The table is never freed, so it
 * stays valid for any share handle, and each Client frees only its own share handle when
 * destroyed.
 */
#include "http.hpp"

#include <curl/curl.h>

#include <mutex>

namespace halvi::http {
namespace {

struct ShareLocks {
  std::mutex locks[CURL_LOCK_DATA_LAST];
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  // The mutex is chosen by lock-data kind, and shared and exclusive requests both take it
  // exclusively.
  static_cast<ShareLocks*>(user)->locks[data].lock();
}
void unlock_share(CURL*, curl_lock_data data, void* user) { static_cast<ShareLocks*>(user)->locks[data].unlock(); }

ShareLocks& share_locks() {
  static ShareLocks* locks = new ShareLocks();  // outlives every client
  return *locks;
}

}  // namespace

Client::Client(std::string user_agent, void* share) : user_agent_(std::move(user_agent)), share_(share) {}

Client::~Client() { curl_share_cleanup(static_cast<CURLSH*>(share_)); }

Result<std::shared_ptr<Client>> Client::create(std::string user_agent) {
  // A function-local static, so curl_global_init runs once even when clients are created from
  // several threads.
  static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (global != CURLE_OK) return fail(std::string("web client: ") + curl_easy_strerror(global));
  CURLSH* share = curl_share_init();
  if (share == nullptr) return fail("web client: out of memory");
  curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lock_share);
  curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlock_share);
  curl_share_setopt(share, CURLSHOPT_USERDATA, &share_locks());
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  return std::shared_ptr<Client>(new Client(std::move(user_agent), share));
}

}  // namespace halvi::http
