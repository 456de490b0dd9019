// The GTK main thread: which thread it is, and jobs posted to it from any
// other thread, run from its loop one at a time.
#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace {

std::thread::id main_id;
std::atomic<bool> closing{false};

gboolean run_posted(gpointer data) {
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (...) {
    // A posted job never takes the loop down with it.
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

void mark_main_thread() { main_id = std::this_thread::get_id(); }
bool on_main_thread() { return std::this_thread::get_id() == main_id; }

void post(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)), nullptr);
}

void begin_shutdown() { closing = true; }
bool shutting_down() { return closing; }

}  // namespace halvi::gtk
