// Desktop notifications, message dialogs and external links.
#include "notices.hpp"

#include <array>

#include "logging.hpp"
#include "shell.hpp"
#include "unicode.hpp"
#include "url.hpp"

namespace halvi {

namespace {

using logging::ui_target;

// The schemes the system may be asked to open; anything else (file:,
// javascript:, custom handlers) stays inside the program.
constexpr std::array<std::string_view, 5> external_schemes = {"tel", "http", "https", "mailto", "whatsapp"};

}  // namespace

void notify(App& app, std::string title, std::string body) {
  // Not awaited: a notification service that is slow to answer holds up
  // nothing but its own answer.
  app.shell->notify(std::move(title), std::move(body), [](Status shown) {
    if (!shown) logging::get(ui_target)->warn("notification: {}", logging::escaped(shown.error()));
  });
}

void show_message_dialog(App& app, std::string_view kind, std::string_view title, std::string_view message,
                         std::string_view detail) {
  shell::DialogLevel level = shell::DialogLevel::Info;
  if (kind == "error")
    level = shell::DialogLevel::Error;
  else if (kind == "warning")
    level = shell::DialogLevel::Warning;
  std::string text(message);
  if (std::string_view trimmed = unicode::trim(detail); !trimmed.empty()) {
    text += "\n\n";
    text += trimmed;
  }
  (void)app.shell->show_dialog(level, std::string(title), std::move(text));
}

Status open_external(App& app, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return std::move(parsed).take_error();
  bool allowed = false;
  for (std::string_view scheme : external_schemes) allowed = allowed || parsed->scheme == scheme;
  if (!allowed) return fail("unsupported link");
  return app.shell->open_url(parsed->href());
}

}  // namespace halvi
