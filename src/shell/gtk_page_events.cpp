// Page events: queued from any thread and delivered to the page in batches,
// one script at a time, and the answers that wait for the events queued
// before them.
#include <algorithm>

#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace {

void delivered_cb(GObject* view, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WeakWindow> weak(static_cast<WeakWindow*>(data));
  // Neither the script's value nor why it did not run is of use here.
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr))
    g_object_unref(value);
  if (auto self = weak->lock()) self->on_delivered();
}

}  // namespace

// One idle source per window at a time, at idle priority, below post()'s, so
// that a delivery comes after window work posted before it.
Status WebWindow::emit(shell::PageEvent event) {
  if (emissions_.closed()) return fail("the window is gone");
  if (!emissions_.push(std::move(event))) return ok();
  arrange_delivery();
  return ok();
}

void WebWindow::arrange_delivery() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer weak) -> gboolean {
        auto self = static_cast<WeakWindow*>(weak)->lock();
        return self && self->deliver_emissions() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
      },
      new WeakWindow(weak_from_this()), delete_weak);
}

bool WebWindow::deliver_emissions() {
  if (delivery_running_) return false;  // its end takes what is queued
  auto address = page_address();        // fails once the window is gone: the queue lets go
  auto delivery = emissions_.take(address ? std::optional<std::string_view>(*address) : std::nullopt);
  if (delivery.script && alive()) {
    delivery_running_ = true;
    running_through_ = delivery.through;
    if (!delivery_since_) {
      delivery_since_ = std::chrono::steady_clock::now();
      watch();
    }
    webkit_web_view_evaluate_javascript(view_, delivery.script->c_str(), static_cast<gssize>(delivery.script->size()),
                                        nullptr, nullptr, nullptr, delivered_cb, new WeakWindow(weak_from_this()));
  } else {
    settle(delivery.through);  // nothing to wait for: none, or dropped
  }
  return delivery.more && !delivery_running_;
}

void WebWindow::on_delivered() {
  delivery_running_ = false;
  delivery_since_.reset();
  // The page ran a script: a dialog the watch could not follow is over.
  if (dialog_open_ && !dialog_followed_) dialog_open_ = false;
  watch();
  settle(running_through_);
  if (deliver_emissions()) arrange_delivery();
}

void WebWindow::after_events(std::uint64_t mark, std::function<void()> fn) {
  {
    std::lock_guard lock(after_mutex_);
    if (settled_ < mark) {
      after_events_.emplace_back(mark, std::move(fn));
      return;
    }
  }
  if (on_main_thread())
    fn();
  else
    post(std::move(fn));
}

void WebWindow::settle(std::uint64_t through) {
  std::vector<std::function<void()>> ready;
  {
    std::lock_guard lock(after_mutex_);
    settled_ = std::max(settled_, through);
    auto kept = after_events_.begin();
    for (auto& entry : after_events_) {
      if (entry.first <= settled_)
        ready.push_back(std::move(entry.second));
      else
        *kept++ = std::move(entry);
    }
    after_events_.erase(kept, after_events_.end());
  }
  for (auto& fn : ready) fn();
}

}  // namespace halvi::gtk
