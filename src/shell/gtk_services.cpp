// The running shell's services: notifications over D-Bus, message dialogs
// and opening an address with the system.
#include "gtk_internal.hpp"

namespace halvi::gtk {

// The notification service's own D-Bus call, made without waiting:
// libnotify's show waits for the answer (25 s from a service that holds
// its name and never answers), and it would hold up whichever thread made it.
namespace {

// Everything one Notify call needs; the pending D-Bus call owns it through a raw pointer until
// notify_answered takes it back.
struct NotifyCall {
  std::string app_name, title, body;
  std::function<void(Status)> shown;
  // A call made with no callback is finished silently.
  void finish(Status outcome) {
    if (shown) shown(std::move(outcome));
  }
};

// Taking the pointer back into a unique_ptr first frees the call on every path; a reply of any
// value means shown, otherwise the GError's message, or a fixed text when there is none.
void notify_answered(GObject* bus, GAsyncResult* result, gpointer data) {
  std::unique_ptr<NotifyCall> call(static_cast<NotifyCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    call->finish(ok());
    return;
  }
  std::string why = error ? error->message : "the notification was not shown";
  g_clear_error(&error);
  call->finish(fail(why));
}

void send_notification(GDBusConnection* bus, std::unique_ptr<NotifyCall> call) {
  GVariantBuilder actions, hints;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // In order: the app name, replaces-id 0 for a new notification, no icon, the title and body, no
  // actions, no hints, and an expiry of -1, which leaves it to the server.
  GVariant* args = g_variant_new("(susssasa{sv}i)", call->app_name.c_str(), 0u, "", call->title.c_str(),
                                 call->body.c_str(), &actions, &hints, -1);
  // The reply type (u) is the notification's id, which is not kept; -1 uses the default call
  // timeout.
  g_dbus_connection_call(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                         "org.freedesktop.Notifications", "Notify", args, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                         -1, nullptr, notify_answered, call.release());
}

// Carries the host and the call through g_bus_get's callback, which owns it from then on.
struct BusWait {
  GtkHost* host;
  std::unique_ptr<NotifyCall> call;
};

}  // namespace

// The unique_ptr is boxed in a shared_ptr because the posted function must be copyable; the call
// is moved out when the posted job runs.
void GtkHost::notify(std::string title, std::string body, std::function<void(Status)> shown) {
  auto held = std::make_shared<std::unique_ptr<NotifyCall>>(std::make_unique<NotifyCall>(
      NotifyCall{context_.identity.product_name, std::move(title), std::move(body), std::move(shown)}));
  post([this, held] {
    auto call = std::move(*held);
    if (!notifications_) {
      call->finish(fail("notifications are not set up"));
      return;
    }
    if (session_bus_ != nullptr) {
      send_notification(session_bus_, std::move(call));
      return;
    }
    // The bus is found once, without waiting either.
    g_bus_get(
        G_BUS_TYPE_SESSION, nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
          std::unique_ptr<BusWait> wait(static_cast<BusWait*>(data));
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          if (bus == nullptr) {
            std::string why = error ? error->message : "no session bus";
            g_clear_error(&error);
            wait->call->finish(fail(why));
            return;
          }
          // Two notifications sent before the bus was known each start a g_bus_get; the first
          // answer is kept in session_bus_ and any later connection is released, so the host holds
          // one reference.
          if (wait->host->session_bus_ == nullptr)
            wait->host->session_bus_ = bus;
          else
            g_object_unref(bus);
          send_notification(wait->host->session_bus_, std::move(wait->call));
        },
        new BusWait{this, std::move(call)});
  });
}

Status GtkHost::show_dialog(shell::DialogLevel level, std::string title, std::string text) {
  // The dialog is built in a posted job, so show_dialog returns ok() before it appears and nothing
  // about it can fail back to the caller; it has no parent window.
  post([level, title = std::move(title), text = std::move(text)] {
    GtkMessageType type = level == shell::DialogLevel::Error     ? GTK_MESSAGE_ERROR
                          : level == shell::DialogLevel::Warning ? GTK_MESSAGE_WARNING
                                                                 : GTK_MESSAGE_INFO;
    // "%s" keeps the text from being read as a format string.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    // Any response, OK or closing, destroys the dialog.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
  });
  return ok();
}

// Unlike the other services this runs on the caller's thread, and the system's error message is
// returned as the failure.
Status GtkHost::open_url(std::string url) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) {
    std::string why = error ? error->message : "the system could not open it";
    g_clear_error(&error);
    return fail(why);
  }
  return ok();
}

}  // namespace halvi::gtk
