// A window's navigation policy: which navigations, responses and
// authentication requests its page gets, judged before anything is fetched
// or shown where the engine allows it, and what a reload brings back.
#include <algorithm>

#include "gtk_internal.hpp"
#include "logging.hpp"

namespace halvi::gtk {
namespace {

using logging::shell_target;

// The policy error of a load that the content rules refused; the enumeration
// of this version has no name for it.
constexpr int content_blocked_error = 104;

bool has_scheme(const std::string& address, std::string_view scheme) {
  return address.size() > scheme.size() && address.compare(0, scheme.size(), scheme) == 0 &&
         address[scheme.size()] == ':';
}

bool network(const std::string& address) { return has_scheme(address, "http") || has_scheme(address, "https"); }

// A document with no address of its own: it shows what its maker put in it.
bool addressless(const std::string& address) {
  return has_scheme(address, "about") || has_scheme(address, "data") || has_scheme(address, "blob") ||
         has_scheme(address, "javascript");
}

bool app_page(const std::string& address) { return has_scheme(address, shell::app_scheme); }

}  // namespace

// WebKitGTK reports the navigations of sub-frames through the same policy
// signal as the page's own and cannot tell them apart there. A window with
// top-frame hosts leaves network addresses to the engine's content rules,
// which see each top-frame request (and redirect) before it goes out, and
// judges here: the app scheme, whose pages a network page may never bring
// up; a redirect that would leave the web, which is refused; and about:
// pages a click asks for, which in the top frame would blank the page (the
// frame that clicked may only navigate the top frame with a click, and one
// that blanks itself loses nothing). data: and blob: documents are judged
// at their response, where the top frame is told apart. What the rules
// refuse in the top frame reaches the rule at the failed load.
// Other windows judge at once every address that is not a network one and
// every navigation the user started (a link, a form, back and forward, a
// reload); a network address loaded by a script or as a frame's source is
// judged when the main frame's response arrives, before anything of it is
// shown, and left alone in a frame, which never reaches the shell's powers.
gboolean WebWindow::on_decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  auto judge = [&](const std::string& address) -> gboolean {
    if (!spec_.navigation_rule || spec_.navigation_rule(address) == shell::NavigationDecision::Allow) {
      allowed_.push_back(address);
      if (allowed_.size() > 16) allowed_.erase(allowed_.begin());
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  };
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A target link the user clicked; scripts open windows through the
      // top frame's window.open only.
      if (spec_.new_window_rule && webkit_navigation_action_is_user_gesture(action))
        spec_.new_window_rule(uri ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      std::string address = uri ? uri : "";
      if (!program_load_.empty() && address == program_load_) {
        program_load_.clear();
        return FALSE;  // the program's own load
      }
      bool redirect = webkit_navigation_action_is_redirect(action);
      if (redirect && !network(address)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      if (spec_.top_frame_hosts) {
        if (!top_frame_guarded_) return judge(address);
        if (redirect) redirect_target_ = address;
        if (app_page(address)) return judge(address);
        if (has_scheme(address, "about") && address != "about:srcdoc" &&
            webkit_navigation_action_is_user_gesture(action))
          return judge(address);
        return FALSE;
      }
      bool by_user = webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_OTHER;
      if (network(address) && !by_user) return FALSE;  // judged at the main frame's response
      return judge(address);
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      std::string address = uri ? uri : "";
      if (gboolean decided = decide_download(response, address)) return decided;
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      if (spec_.top_frame_hosts) {
        // Network documents were judged before the request.
        if (has_scheme(address, "data") || has_scheme(address, "blob")) return judge(address);
        return FALSE;
      }
      if (!network(address)) return FALSE;  // judged when the navigation began
      if (std::find(allowed_.begin(), allowed_.end(), address) != allowed_.end()) return FALSE;
      return judge(address);
    }
  }
  return FALSE;
}

// A top-frame load that the rules refused, or an address the engine cannot
// show (mailto:, tel:...), goes to the window's rule (which hands it to the
// system opener) in windows with top-frame hosts. No window shows an error
// page for a load off the web (a refused or unfollowed redirect), whose
// address a reload would then load.
gboolean WebWindow::on_load_failed(const char* uri, GError* error) {
  std::string address = uri ? uri : "";
  bool for_rule = spec_.top_frame_hosts && error != nullptr && error->domain == WEBKIT_POLICY_ERROR &&
                  (error->code == content_blocked_error || error->code == WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI);
  if (for_rule) {
    std::string redirect = std::exchange(redirect_target_, std::string());
    // A refused redirect fails under the address it came from.
    if (spec_.navigation_rule && spec_.navigation_rule(address) == shell::NavigationDecision::Allow &&
        !redirect.empty())
      spec_.navigation_rule(redirect);
    return TRUE;
  }
  if (network(address)) return FALSE;
  // The engine may have committed the redirect's empty answer already: the
  // window's own page comes back in its place, after the failed load ended.
  if (committed_) {
    own_uri_ = previous_own_uri_;
    post([weak = weak_from_this()] {
      if (auto self = weak.lock(); self && self->alive()) self->load_by_program(self->reload_address());
    });
  }
  return TRUE;
}

// Only the window's own pages may ask for a password: a frame or a refused
// host that asks gets no dialog over the POS, and no word of it.
gboolean WebWindow::on_authenticate(WebKitAuthenticationRequest* request) {
  if (webkit_authentication_request_is_for_proxy(request)) return FALSE;  // the user's own proxy
  std::string origin;
  if (WebKitSecurityOrigin* o = webkit_authentication_request_get_security_origin(request)) {
    gchar* text = webkit_security_origin_to_string(o);
    origin = text ? text : "";
    g_free(text);
    webkit_security_origin_unref(o);
  }
  if (spec_.may_ask_credentials && !origin.empty() && spec_.may_ask_credentials(origin)) return FALSE;
  logging::get(shell_target)
      ->warn("window {}: refused an authentication request from {}", spec_.label,
             origin.empty() ? "an unknown origin" : origin);
  webkit_authentication_request_cancel(request);
  return TRUE;
}

void WebWindow::on_committed(const std::string& address) {
  if (network(address) || address == spec_.url) {
    previous_own_uri_ = std::exchange(own_uri_, address);
    return;
  }
  if (!addressless(address) || !spec_.top_frame_hosts || !spec_.navigation_rule) return;
  if (spec_.navigation_rule(address) == shell::NavigationDecision::Allow) return;
  // Came by a way no policy call tells apart from a frame's own: it goes at once.
  logging::get(shell_target)->warn("window {}: refused a page without an address, back to its own", spec_.label);
  load_by_program(reload_address());
}

std::string WebWindow::reload_address() const { return own_uri_.empty() ? spec_.url : own_uri_; }

bool WebWindow::shows_own_page() const {
  const char* uri = webkit_web_view_get_uri(view_);
  std::string address = uri ? uri : "";
  return network(address) || (!address.empty() && address == spec_.url);
}

}  // namespace halvi::gtk
