// TEMPORARY stand-ins for the tray line, the page reload and the order
// popup, which are being built with the desktop shell. Removed once they
// land.
#pragma once

#include <string>

namespace halvi {
struct App;
void set_tray_status(App& app);
void reload_main_page(App& app);
void open_popup(App& app, const std::string& title, const std::string& address, bool always_on_top, double width,
                double height);
}  // namespace halvi
