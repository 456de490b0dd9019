/*
 * Reads the autostart setting under the settings lock, lets the lock go, then applies it to the
 * login item; a failure is only logged.
 */
#include "login_item.hpp"

#include "config.hpp"
#include "logging.hpp"
#include "state.hpp"

namespace halvi {

void sync_autostart(App& app) {
  bool enabled;
  {
    auto settings = app.state->settings.lock();
    enabled = settings->autostart;
  }
  auto st = config::set_autostart(app.folders, app.context.identity.identifier, enabled, app.executable);
  if (!st) logging::get(logging::lib)->warn("autostart: {}", logging::escaped(st.error()));
}

}  // namespace halvi
