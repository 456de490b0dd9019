// Start at login, kept in line with the user's setting.
#pragma once

namespace halvi {

struct App;

// Brings the login item in line with the `autostart` setting; logs
// "autostart: {}" on failure. Takes the settings lock itself.
void sync_autostart(App& app);

}  // namespace halvi
