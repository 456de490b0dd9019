// The app-local scheme and the page-side IPC object.
#include <libsoup/soup.h>

#include "assets.hpp"
#include "gtk_internal.hpp"

namespace halvi::gtk {
namespace {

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
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve, const_cast<AssetTable*>(table), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
}

// Runs in the top frame only, before the page's own scripts. The key lives
// in this closure: a frame of another origin cannot reach it, so its calls
// of the message handler arrive without it and are refused natively. The
// helpers are taken before any page script can replace them, and the
// message is a prototype-less object so no page-defined toJSON sees it; the
// key is its first member, so the native side can check it before reading
// the rest. window.open of the top frame goes the same way (frames and
// other routes to a new window are refused natively). Answers arrive as JSON
// text and are read here, keys in their written order.
std::string ipc_script(const std::string& key) {
  return R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers[")JS" +
         std::string(ipc_handler) + R"JS("];
  if (!handler) return;
  var post = Function.prototype.call.bind(handler.postMessage, handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var create = Object.create;
  var freeze = Object.freeze;
  var define = Object.defineProperty;
  var then = Function.prototype.call.bind(Promise.prototype.then);
  var reject = Promise.reject.bind(Promise);
  var toText = String;
  var Address = URL;
  var key = ")JS" +
         key +
         R"JS(";
  function invoke(command, args) {
    var message = create(null);
    try {
      message.key = key;
      message.command = toText(command);
      message.args = stringify(args === undefined ? null : args);
      message.origin = window.location.origin;
    } catch (e) {
      return reject(toText(e && e.message !== undefined ? e.message : e));
    }
    if (message.args === undefined) message.args = 'null';
    return then(post(stringify(message)), function (answer) { return parse(answer); }, function (e) {
      throw toText(e && e.message !== undefined ? e.message : e);
    });
  }
  window.open = function (url) {
    var message = create(null);
    message.key = key;
    try {
      message.open = url === undefined || url === '' ? 'about:blank' : new Address(toText(url), document.baseURI).href;
    } catch (e) {
      return null;
    }
    message.origin = window.location.origin;
    then(post(stringify(message)), undefined, function () {});
    return null;
  };
  define(window, '__HALVI_IPC__', {
    value: freeze({ invoke: invoke }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
)JS";
}

}  // namespace halvi::gtk
