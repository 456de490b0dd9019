// The app-local scheme: the embedded pages served to the web views.
#include <libsoup/soup.h>

#include "assets.hpp"
#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace {

// Copies the asset's body into a GBytes and wraps it in a memory stream; the local references to
// the bytes and the stream are dropped once the response holds them, so the response alone keeps
// the body alive until the engine has read it.
void serve(WebKitURISchemeRequest* request, gpointer data) {
  const auto* table = static_cast<const AssetTable*>(data);
  AssetResponse r = serve_app_asset(*table, webkit_uri_scheme_request_get_uri(request));
  gsize size = r.body.size();
  GBytes* bytes = g_bytes_new(r.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // The content type is given both to the response and as a header, and the asset's own headers
  // are appended after it in their order.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
  for (const auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, const AssetTable* table) {
  std::string scheme(shell::app_scheme);
  // The table travels as user data with no destroy function, so it must outlive the context; serve
  // only reads it, so the const_cast just fits the gpointer slot.
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<AssetTable*>(table), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure so that pages of this scheme count as a secure origin to the engine.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

}  // namespace halvi::gtk
