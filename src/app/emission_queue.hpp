// The events waiting for one page: queued from any thread, delivered on the
// main thread in one script per main-loop turn, checked at delivery.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <cstddef>
#include <cstdint>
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
  // Most text the queue holds for a page that takes none (a page in its own
  // dialog or in a loop): beyond it the oldest events go, with one warning
  // line until the page takes its events again.
  static constexpr std::size_t default_max_bytes = std::size_t{64} << 20;

  explicit EmissionQueue(std::size_t max_bytes = default_max_bytes) : max_bytes_(max_bytes) {}

  // Adds one event (quoted here, on the caller's thread). True when the
  // caller must arrange one delivery: the queue was idle. False while one
  // is arranged already, or once the queue is closed (the event is dropped).
  bool push(shell::PageEvent event);

  // How many events were ever queued: the number of the last one. Once a
  // delivery whose `through` is at least this has run in the page, each of
  // them has reached the page or was dropped.
  std::uint64_t pushed();

  struct Delivery {
    std::optional<std::string> script;  // none: nothing for this page
    std::size_t events = 0;             // how many the script carries
    bool more = false;                  // events are left: deliver again next turn
    std::uint64_t through = 0;          // the number of the last event it settles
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

  // Drops the oldest items until `incoming` more bytes fit; the lock is held.
  void make_room(std::size_t incoming);

  std::size_t max_bytes_;
  std::size_t bytes_ = 0;  // text of the items not yet delivered
  std::size_t next_ = 0;   // first item not yet delivered
  std::uint64_t pushed_ = 0;
  std::uint64_t gone_ = 0;  // items that left the queue, delivered or dropped
  bool arranged_ = false;   // a delivery is arranged
  bool closed_ = false;
  bool dropping_ = false;  // the warning of this episode is written
};

}  // namespace halvi::bridge
