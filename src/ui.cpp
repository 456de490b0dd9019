/*
 * Sends what the user sees through the shell. A notification that fails is only logged. A message
 * dialog takes its level from the kind string and appends a trimmed detail after a blank line. An
 * external link is parsed and handed to the system opener only when its scheme is in a fixed list.
 */
#include "ui.hpp"

#include <array>

#include "logging.hpp"
#include "state.hpp"
#include "unicode.hpp"
#include "url.hpp"

namespace halvi {

// ---------------------------------------------------------------------------
// Notifications, dialogs and external links

namespace {

constexpr std::string_view ui_target = "halvi_desktop_lib::ui";

// The schemes the system may be asked to open; anything else (file:,
// javascript:, custom handlers) stays inside the program.
constexpr std::array<std::string_view, 5> external_schemes = {"tel", "http", "https", "mailto", "whatsapp"};

}  // namespace

void notify(App& app, std::string title, std::string body) {
  Status shown = app.shell->notify(std::move(title), std::move(body));
  if (!shown) logging::get(ui_target)->warn("notification: {}", shown.error());
}

void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail) {
  // Any other kind, an empty one included, shows as Info.
  shell::DialogLevel level = shell::DialogLevel::Info;
  if (kind == "error")
    level = shell::DialogLevel::Error;
  else if (kind == "warning")
    level = shell::DialogLevel::Warning;
  std::string text(message);
  // A detail that is blank after trimming adds nothing; message "Saved" with detail " disk full "
  // becomes "Saved\n\ndisk full".
  if (std::string_view trimmed = unicode::trim(detail); !trimmed.empty()) {
    text += "\n\n";
    text += trimmed;
  }
  (void)app.shell->show_dialog(level, std::string(title), std::move(text));
}

Status open_external(App& app, std::string_view address) {
  auto parsed = url::parse(address);
  // A parse failure is passed back as it is, before the scheme is looked at.
  if (!parsed) return std::move(parsed).take_error();
  bool allowed = false;
  for (std::string_view scheme : external_schemes) allowed = allowed || parsed->scheme == scheme;
  if (!allowed) return fail("unsupported link");
  // The opener gets the parsed href, not the address as it came in.
  return app.shell->open_url(parsed->href());
}

}  // namespace halvi
