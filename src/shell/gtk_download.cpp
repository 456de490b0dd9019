// Downloads: only the window's trusted top-level page may start one, and
// nothing is written until the user has chosen where, in a save dialog.
#include "gtk_internal.hpp"
#include "logging.hpp"
#include "window_guard.hpp"

namespace halvi::gtk {
namespace {

using logging::shell_target;

// True only for a Content-Disposition whose type is "attachment", in any letter case. Missing
// headers, or a missing header, give false.
bool attachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  char* disposition = nullptr;
  if (headers == nullptr || !soup_message_headers_get_content_disposition(headers, &disposition, nullptr)) return false;
  bool yes = disposition != nullptr && g_ascii_strcasecmp(disposition, "attachment") == 0;
  g_free(disposition);
  return yes;
}

// Gives "" when the download has no request or no URI.
std::string request_uri(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  return uri ? uri : "";
}

void refuse(WebKitDownload* download, const std::string& label, const char* why) {
  logging::get(shell_target)->warn("window {}: refused a download of {}: {}", label, request_uri(download), why);
  webkit_download_cancel(download);
}

// The user's answer to the save dialog.
struct SaveQuestion {
  // Holds the reference taken in decide_destination_cb, which save_answered_cb releases.
  WebKitDownload* download;
  std::string label;
};

void save_answered_cb(GtkDialog* dialog, gint answer, gpointer data) {
  // Takes ownership of the question allocated in decide_destination_cb; it is freed when this
  // returns.
  std::unique_ptr<SaveQuestion> question(static_cast<SaveQuestion*>(data));
  // Any answer other than Save, closing the dialog included, leaves file null and cancels the
  // download.
  gchar* file = answer == GTK_RESPONSE_ACCEPT ? gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)) : nullptr;
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (file != nullptr) {
    // The dialog has asked before replacing a file.
    webkit_download_set_allow_overwrite(question->download, TRUE);
    webkit_download_set_destination(question->download, file);
    logging::get(shell_target)->info("window {}: saving a download to {}", question->label, file);
    g_free(file);
  } else {
    logging::get(shell_target)->info("window {}: a download was not saved", question->label);
    webkit_download_cancel(question->download);
  }
  // Releases the reference taken when the dialog was opened, on both paths.
  g_object_unref(question->download);
}

gboolean decide_destination_cb(WebKitDownload* download, gchar* suggested, gpointer weak) {
  auto window = static_cast<WeakWindow*>(weak)->lock();
  // Returning TRUE after the cancel marks the destination as handled, so the engine does not pick
  // one itself.
  if (!window || !window->alive()) {
    refuse(download, "-", "its window is gone");
    return TRUE;
  }
  std::string name = download_file_name(suggested ? suggested : "");
  GtkWidget* dialog =
      gtk_file_chooser_dialog_new("Save file", window->gtk_window(), GTK_FILE_CHOOSER_ACTION_SAVE, "_Cancel",
                                  GTK_RESPONSE_CANCEL, "_Save", GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dialog), TRUE);
  // Falls back to the home folder when there is no Downloads folder.
  const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder ? folder : g_get_home_dir());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dialog), name.c_str());
  // The extra reference keeps the download alive while the dialog waits for the user.
  auto* question = new SaveQuestion{WEBKIT_DOWNLOAD(g_object_ref(download)), window->label()};
  g_signal_connect(dialog, "response", G_CALLBACK(save_answered_cb), question);
  gtk_widget_show(dialog);
  return TRUE;  // answered when the user is done; nothing is written before
}

void download_started_cb(WebKitWebContext*, WebKitDownload* download, gpointer host) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  GtkWidget* top = view ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  // A download is accepted only when its view sits in a toplevel window registered with the host.
  // One with no view, or with any other toplevel, is cancelled.
  auto window = GTK_IS_WINDOW(top) ? static_cast<GtkHost*>(host)->window_of(GTK_WINDOW(top)) : nullptr;
  if (!window) {
    refuse(download, "-", "no window of the program started it");
    return;
  }
  window->on_download_started(download);
}

}  // namespace

gboolean WebWindow::decide_download(WebKitResponsePolicyDecision* response, const std::string& address) {
  WebKitURIResponse* answer = webkit_response_policy_decision_get_response(response);
  // Returning FALSE leaves the response to the default policy handling: that happens when it is
  // not an attachment and the engine can show its MIME type. Every other response is decided here
  // and TRUE is returned.
  if (!attachment(answer) && webkit_response_policy_decision_is_mime_type_supported(response)) return FALSE;
  auto decision = WEBKIT_POLICY_DECISION(response);
  const char* page = webkit_web_view_get_uri(view_);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) {
    logging::get(shell_target)->warn("window {}: refused a download of {}: a frame asked for it", spec_.label, address);
    webkit_policy_decision_ignore(decision);
  } else if (!spec_.may_offer_download || !spec_.may_offer_download(page ? page : "")) {
    logging::get(shell_target)
        ->warn("window {}: refused a download of {}: not from the window's own page", spec_.label, address);
    webkit_policy_decision_ignore(decision);
  } else {
    webkit_policy_decision_download(decision);
  }
  return TRUE;
}

void WebWindow::on_download_started(WebKitDownload* download) {
  const char* page = alive() ? webkit_web_view_get_uri(view_) : nullptr;
  // The page is checked again when the download starts. A window that is no longer alive passes ""
  // to the rule.
  if (!spec_.may_offer_download || !spec_.may_offer_download(page ? page : "")) {
    refuse(download, spec_.label, "not from the window's own page");
    return;
  }
  // The WeakWindow does not keep the window alive. The destroy notify deletes it when the handler
  // is disconnected.
  g_signal_connect_data(
      download, "decide-destination", G_CALLBACK(decide_destination_cb), new WeakWindow(weak_from_this()),
      [](gpointer weak, GClosure*) { delete static_cast<WeakWindow*>(weak); }, GConnectFlags(0));
}

void guard_downloads(WebKitWebContext* context, GtkHost& host) {
  // The host is passed as a raw pointer, so it must outlive the web context's signal.
  g_signal_connect(context, "download-started", G_CALLBACK(download_started_cb), &host);
}

}  // namespace halvi::gtk
