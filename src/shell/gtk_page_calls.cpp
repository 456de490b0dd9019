// Calls from the page: the keyed check of a call's body, reading the call
// and handing it to the program, and the reply that answers it once.
#include <cstring>

#include "gtk_internal.hpp"
#include "logging.hpp"

namespace halvi::gtk {
namespace {

using logging::shell_target;

// A page call larger than this is refused before anything reads it.
constexpr std::size_t max_message_bytes = 16u << 20;

std::atomic<std::uint64_t> page_messages_read_count{0};

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string origin_of(const char* uri) {
  if (uri == nullptr) return "";
  WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(uri);
  if (origin == nullptr) return "";
  gchar* text = webkit_security_origin_to_string(origin);
  std::string out = text ? text : "";
  g_free(text);
  webkit_security_origin_unref(origin);
  return out;
}

using EngineText = std::unique_ptr<gchar, decltype(&g_free)>;

// The body of a page call, copied out of the engine only when it is within
// the size limit and begins with `head` (the window's key, which the
// page-side object writes first). Both are read on the engine's string
// itself: a body over the limit or without the key is never copied or
// parsed, however large.
Result<EngineText> keyed_body(JSCValue* value, const std::string& head) {
  JSCContext* context = jsc_value_get_context(value);
  // In UTF-16 units, each at least one byte of the UTF-8 copy.
  JSCValue* length = jsc_value_object_get_property(value, "length");
  double units = jsc_value_to_double(length);
  g_object_unref(length);
  if (!(units <= static_cast<double>(max_message_bytes))) return fail("the message is too large");
  JSCValue* prefix = jsc_value_object_invoke_method(value, "slice", G_TYPE_INT, 0, G_TYPE_INT,
                                                    static_cast<int>(head.size()), G_TYPE_NONE);
  EngineText start(jsc_value_is_string(prefix) ? jsc_value_to_string(prefix) : nullptr, g_free);
  g_object_unref(prefix);
  jsc_context_clear_exception(context);
  if (!start || !same_secret(start.get(), head)) return fail("not from the top-level page");
  ++page_messages_read_count;
  EngineText text(jsc_value_to_string(value), g_free);
  if (!text) return fail("not from the top-level page");
  if (std::strlen(text.get()) > max_message_bytes) return fail("the message is too large");
  return text;
}

// One pending reply of a page call: answered once, on the main thread; a
// call that nobody answers is rejected when the last holder lets go.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  std::atomic<bool> answered{false};

  PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(c) {
    g_object_ref(context);
  }
  ~PendingReply() {
    auto* r = reply;
    auto* c = context;
    bool done = answered.load();
    auto finish = [r, c, done] {
      if (!done) webkit_script_message_reply_return_error_message(r, "the call was not answered");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    };
    if (on_main_thread())
      finish();
    else
      post(finish);
  }
  void answer(Result<std::string> result) {
    if (result.ok()) {
      // As text: WebKit hands an object value to the page with its keys in
      // an order of its own; the page's side reads the text back.
      JSCValue* value = jsc_value_new_string(context, result.value().c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply, result.error().c_str());
    }
  }
};

}  // namespace

std::uint64_t page_messages_read() { return page_messages_read_count.load(); }

gboolean WebWindow::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  auto refuse = [&](const char* why) {
    auto now = std::chrono::steady_clock::now();
    if (now - last_refusal_log_ > std::chrono::minutes(1)) {
      last_refusal_log_ = now;
      logging::get(shell_target)->warn("ipc: refused a call in window {}: {}", spec_.label, why);
    }
    webkit_script_message_reply_return_error_message(reply, "not allowed");
    return TRUE;
  };
  if (!alive() || !jsc_value_is_string(value)) return refuse("not from the top-level page");
  auto body = keyed_body(value, "{\"key\":\"" + key_ + "\"");
  if (!body) return refuse(body.error().c_str());
  Json message = parse_or_discarded(body.value().get());
  body.value().reset();
  if (!message.is_object()) return refuse("not from the top-level page");
  auto field = [&](const char* name) -> std::string {
    auto it = message.find(name);
    return it != message.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (!same_secret(field("key"), key_)) return refuse("not from the top-level page");
  const char* uri = webkit_web_view_get_uri(view_);
  if (field("origin") != origin_of(uri) || field("origin").empty()) return refuse("the page is changing");
  if (auto open = message.find("open"); open != message.end() && open->is_string()) {
    // window.open of the top-level page: no window, the rule decides.
    if (spec_.new_window_rule) spec_.new_window_rule(open->get<std::string>());
    JSCValue* none = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, none);
    g_object_unref(none);
    return TRUE;
  }

  shell::Invocation call;
  call.command = field("command");
  const std::string args = field("args");
  call.args = parse_or_discarded(args);
  if (call.args.is_discarded() && !args.empty()) {
    // The page's own JSON.stringify wrote these: what is refused here (a
    // document nested too deep) is said to the caller and to the log.
    const std::string why = "the arguments of " + call.command + " could not be read: " + json_refusal(args);
    logging::get(shell_target)->warn("ipc: {}", logging::escaped(why));
    webkit_script_message_reply_return_error_message(reply, why.c_str());
    return TRUE;
  }
  if (call.args.is_discarded()) call.args = nullptr;
  call.window_label = spec_.label;
  call.page_url = uri;
  call.webview = shared_from_this();
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  // The call resolves after the replies queued for the page before its
  // answer (a channel's reply event comes first, then the resolve).
  call.respond = [pending, weak = weak_from_this()](Result<std::string> result) {
    if (pending->answered.exchange(true)) return;
    auto answer = [pending, result = std::move(result)]() mutable { pending->answer(std::move(result)); };
    if (auto self = weak.lock())
      self->after_events(self->events_queued(), std::move(answer));
    else if (on_main_thread())
      answer();
    else
      post(std::move(answer));
  };
  host_.invoke(std::move(call));
  return TRUE;
}

}  // namespace halvi::gtk
