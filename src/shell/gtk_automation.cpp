// Automation (WebDriver), only when the host was made with it: the session's
// account of the program and the view it drives.
#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace {

WebKitWebView* automation_view_cb(WebKitAutomationSession*, gpointer self) {
  return static_cast<GtkHost*>(self)->on_automation_create_view();
}

}  // namespace

void GtkHost::on_automation_started(WebKitAutomationSession* session) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, context_.identity.product_name.c_str());
  const auto& v = context_.identity.version;
  webkit_application_info_set_version(info, static_cast<guint64>(v.major), static_cast<guint64>(v.minor),
                                      static_cast<guint64>(v.patch));
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view_cb), this);
}

WebKitWebView* GtkHost::on_automation_create_view() {
  // The session drives the windows the program made itself, starting with "main".
  auto main = find_window("main");
  return main && main->alive() ? main->web_view() : nullptr;
}

}  // namespace halvi::gtk
