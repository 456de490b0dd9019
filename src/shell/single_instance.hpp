// A single instance without a session bus: a lock file and a unix socket.
#pragma once
#ifndef HALVI_LAYER_SHELL
#error "shell/ headers are for the shell layer and those above it, included by name"
#endif

#include <glib.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "result.hpp"

namespace halvi::gtk {

class InstanceLock {
 public:
  // `dir`: where the lock and the socket live (private to the user).
  static std::unique_ptr<InstanceLock> acquire(const std::string& dir, const std::string& app_id, std::string& error);
  ~InstanceLock();
  bool primary() const { return primary_; }
  // Secondary: hands the arguments and the working directory to the primary.
  Status hand_over(const std::vector<std::string>& args, const std::string& cwd);
  // Primary: calls `on_second` on the main thread for each hand-over.
  void listen(std::function<void(std::vector<std::string>, std::string)> on_second);

 private:
  InstanceLock() = default;
  bool primary_ = false;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  guint source_ = 0;
  std::string socket_path_;
  std::function<void(std::vector<std::string>, std::string)> on_second_;
  struct Peer;
  std::vector<std::unique_ptr<Peer>> peers_;  // accepted, their line not read yet
  void drop_peer(Peer* peer);
  static gboolean on_connection(gint fd, GIOCondition condition, gpointer self);
  static gboolean on_peer_readable(gint fd, GIOCondition condition, gpointer peer);
  static gboolean on_peer_timeout(gpointer peer);
};

}  // namespace halvi::gtk
