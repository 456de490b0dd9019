// The one client for the program's own web requests (libcurl): it carries
// the user agent and the connection cache shared by every request.
#pragma once

#include <memory>
#include <string>

#include "result.hpp"

namespace halvi::http {

class Client {
 public:
  // Fails when libcurl cannot be initialised.
  static Result<std::shared_ptr<Client>> create(std::string user_agent);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& user_agent() const { return user_agent_; }
  // The shared connection, DNS and TLS-session cache (a CURLSH*), for
  // requests to attach with CURLOPT_SHARE.
  void* share_handle() const { return share_; }

 private:
  Client(std::string user_agent, void* share);
  std::string user_agent_;
  void* share_;
};

}  // namespace halvi::http
