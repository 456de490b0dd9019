// What the program's windows share: windows on the local pages, which
// addresses are local pages or have no address of their own, and the rule
// for new windows their pages ask for.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <functional>
#include <string>
#include <string_view>

#include "shell.hpp"
#include "state.hpp"
#include "url.hpp"

namespace halvi {

// A window's page size and the least it may be made.
struct PageSize {
  double width;
  double height;
  double min_width;
  double min_height;
};

// A window on one of the local pages.
shell::WindowSpec app_page_window(std::string_view label, std::string_view file, std::string title, PageSize size);

// Pages without an address of their own: data:, blob:, about:.
bool is_inert_scheme(std::string_view scheme);

// The app-local origin: the scheme of the local pages together with their
// host. "http://localhost" is an ordinary network address.
bool is_app_page(const url::Url& address);
bool is_app_page_text(std::string_view address);

// A new window asked for by the page `opener` (the top-level page of the
// asking window): the address goes to the system opener only when that page
// is trusted or a local page; no window is ever made.
shell::NavigationDecision deny_new_window(App& app, const std::string& address, std::string_view opener);

// The window's own top-level page, as the asking page of a new window.
std::function<shell::NavigationDecision(const std::string&)> new_window_rule_of(App& app, std::string label);

}  // namespace halvi
