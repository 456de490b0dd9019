// The per-page event queue: quoting on the sender's side, one script per delivery.
#include "emission_queue.hpp"

#include <utility>

#include "bridge.hpp"
#include "logging.hpp"
#include "trust.hpp"

namespace halvi::bridge {

namespace {
// Counts the quoted literals, so the limits measure the text that goes into scripts, quotes and
// escapes included.
std::size_t bytes_of(const std::string& channel, const std::string& payload) { return channel.size() + payload.size(); }
}  // namespace

bool EmissionQueue::push(shell::PageEvent event) {
  // Quoting happens before the lock to keep the lock short; on a closed queue the quoted event is
  // then thrown away.
  Item item{js_string_literal(event.channel), js_string_literal(event.payload)};
  const std::size_t size = bytes_of(item.channel, item.payload);
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  // Room is made before the add, so an event larger than the whole limit still gets in once
  // everything older is dropped.
  make_room(size);
  items_.push_back(std::move(item));
  bytes_ += size;
  ++pushed_;
  // Only the push that finds no delivery arranged returns true, so there is one arranged delivery
  // at a time.
  if (arranged_) return false;
  arranged_ = true;
  return true;
}

void EmissionQueue::make_room(std::size_t incoming) {
  std::size_t dropped = 0;
  // Dropped items are skipped by moving next_ rather than erased; the front is erased only once
  // next_ reaches 4096, so the vector is not shifted at each drop.
  while (next_ < items_.size() && bytes_ + incoming > max_bytes_) {
    Item gone = std::move(items_[next_++]);
    bytes_ -= bytes_of(gone.channel, gone.payload);
    ++dropped;
  }
  if (dropped == 0) return;
  gone_ += dropped;
  if (next_ >= 4096) {
    items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
  }
  // exchange gives the old flag, so the warning is written once per episode of drops.
  if (!std::exchange(dropping_, true))
    logging::get(logging::bridge_target)
        ->warn("page events: the page has not taken its events, over {} MiB wait; dropping the oldest",
               max_bytes_ >> 20);
}

std::uint64_t EmissionQueue::pushed() {
  std::lock_guard lock(mutex_);
  return pushed_;
}

EmissionQueue::Delivery EmissionQueue::take(std::optional<std::string_view> address) {
  std::optional<std::string> origin;
  // The origin check runs before the lock is taken.
  if (address) origin = trusted_origin(*address);
  std::vector<Item> batch;
  Delivery out;
  {
    std::lock_guard lock(mutex_);
    // With no page or an untrusted one, everything is dropped and through still advances, so a
    // waiter comparing it with pushed() is settled.
    if (!origin) {
      drop_all();
      out.through = gone_;
      return out;
    }
    std::size_t bytes = 0;
    std::size_t end = next_;
    // The first item is always taken, even when larger than max_script_bytes, and the loop stops
    // once the limit is reached, so a batch can pass it by its last item: with a 1 MiB limit and
    // 0.6 MiB items, two are taken (1.2 MiB).
    while (end < items_.size() && (end == next_ || bytes < max_script_bytes)) {
      bytes += items_[end].channel.size() + items_[end].payload.size();
      ++end;
    }
    // When the batch is the whole queue, the vectors are swapped and nothing is moved item by
    // item.
    if (next_ == 0 && end == items_.size()) {
      batch.swap(items_);
    } else {
      batch.assign(std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(next_)),
                   std::make_move_iterator(items_.begin() + static_cast<std::ptrdiff_t>(end)));
      next_ = end;
      if (next_ == items_.size()) {
        items_.clear();
        next_ = 0;
      } else if (next_ >= 4096) {
        // A sender that stays ahead: the delivered front goes now and then.
        items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(next_));
        next_ = 0;
      }
    }
    for (const auto& item : batch) bytes_ -= bytes_of(item.channel, item.payload);
    gone_ += batch.size();
    out.through = gone_;
    out.more = !items_.empty();
    // While events remain, the delivery stays arranged, so pushes return false and the caller must
    // deliver again at the next turn.
    arranged_ = out.more;
    // The page takes its events again: a new episode of drops gets its warning.
    if (!out.more) dropping_ = false;
  }
  out.events = batch.size();
  if (batch.empty()) return out;
  if (batch.size() == 1) {
    out.script = emission_script_of_literals(*origin, batch[0].channel, batch[0].payload);
    return out;
  }
  // One receiver, called once per event, each call in its own try.
  const std::string o = js_string_literal(*origin);
  // The reserve allows 32 bytes of wrapper text per event and for the closing call.
  std::size_t size = emission_receiver().size() + o.size() + 32;
  for (const auto& item : batch) size += item.channel.size() + item.payload.size() + 32;
  std::string script;
  script.reserve(size);
  script += "(function(r,o){";
  for (const auto& item : batch) {
    script += "try{r(o,";
    script += item.channel;
    script += ',';
    script += item.payload;
    script += ")}catch(e){}";
  }
  script += "})(";
  script += emission_receiver();
  script += ',';
  script += o;
  script += ')';
  out.script = std::move(script);
  return out;
}

void EmissionQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  drop_all();
}

void EmissionQueue::drop_all() {
  // Undelivered items count as gone, so through still covers them.
  gone_ += items_.size() - next_;
  items_.clear();
  bytes_ = 0;
  next_ = 0;
  arranged_ = false;
}

bool EmissionQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t EmissionQueue::size() {
  std::lock_guard lock(mutex_);
  return items_.size() - next_;
}

}  // namespace halvi::bridge
