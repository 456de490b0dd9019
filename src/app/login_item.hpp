// Start at login, kept in line with the user's setting.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

namespace halvi {

struct App;

// Brings the login item in line with the `autostart` setting; logs
// "autostart: {}" on failure. Takes the settings lock itself.
void sync_autostart(App& app);

}  // namespace halvi
