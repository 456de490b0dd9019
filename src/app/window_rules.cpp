// Local-page windows, local and inert addresses, and the new-window rule.
#include "window_rules.hpp"

#include "notices.hpp"
#include "trust.hpp"

namespace halvi {

namespace {

using shell::NavigationDecision;

std::string app_page(std::string_view file) { return std::string(shell::app_origin) + "/" + std::string(file); }

}  // namespace

shell::WindowSpec app_page_window(std::string_view label, std::string_view file, std::string title, PageSize size) {
  shell::WindowSpec spec;
  spec.label = std::string(label);
  spec.url = app_page(file);
  spec.title = std::move(title);
  spec.width = size.width;
  spec.height = size.height;
  spec.min_width = size.min_width;
  spec.min_height = size.min_height;
  return spec;
}

bool is_inert_scheme(std::string_view scheme) { return scheme == "data" || scheme == "blob" || scheme == "about"; }

bool is_app_page(const url::Url& address) {
  return address.scheme == shell::app_scheme && address.host && *address.host == shell::app_host;
}
bool is_app_page_text(std::string_view address) {
  auto parsed = url::parse(address);
  return parsed && is_app_page(*parsed);
}

NavigationDecision deny_new_window(App& app, const std::string& address, std::string_view opener) {
  // Only the window's trusted page or a local page may hand an address to
  // the system; a foreign page or frame cannot launch the opener at will.
  if (is_trusted_url_text(opener) || is_app_page_text(opener)) (void)open_external(app, address);
  return NavigationDecision::Refuse;
}

std::function<NavigationDecision(const std::string&)> new_window_rule_of(App& app, std::string label) {
  AppHandle handle = app.shared_from_this();
  return [handle, label = std::move(label)](const std::string& address) {
    auto window = handle->shell->window(label);
    std::string opener = window ? window->url().value_or("") : "";
    return deny_new_window(*handle, address, opener);
  };
}

}  // namespace halvi
