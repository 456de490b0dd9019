// The events waiting for one page: queued from any thread, delivered on the
// main thread in one script per main-loop turn, checked at delivery.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"

namespace halvi::bridge {

class EmissionQueue {
 public:
  // Most text one delivery carries; what is left goes at the next turn.
  static constexpr std::size_t max_script_bytes = 1u << 20;

  // Adds one event (quoted here, on the caller's thread). True when the
  // caller must arrange one delivery: the queue was idle. False while one
  // is arranged already, or once the queue is closed (the event is dropped).
  bool push(shell::PageEvent event);

  struct Delivery {
    std::optional<std::string> script;  // none: nothing for this page
    std::size_t events = 0;             // how many the script carries
    bool more = false;                  // events are left: deliver again next turn
  };
  // Main thread, at the delivery arranged by push. `address` is the page's
  // address now (none: it has no page). A page that is not trusted gets
  // nothing and what was queued for it is dropped. Each event runs on its
  // own in the page, with the in-page origin check of emission_script, so
  // one that throws does not stop the next.
  Delivery take(std::optional<std::string_view> address);

  // Drops what is queued and refuses what comes (the window is gone).
  void close();
  bool closed();
  std::size_t size();

 private:
  struct Item {
    std::string channel;  // both as JavaScript string literals
    std::string payload;
  };
  std::mutex mutex_;
  std::vector<Item> items_;
  // Drops every item and the arranged delivery; the lock is held.
  void drop_all();

  std::size_t next_ = 0;   // first item not yet delivered
  bool arranged_ = false;  // a delivery is arranged
  bool closed_ = false;
};

}  // namespace halvi::bridge
