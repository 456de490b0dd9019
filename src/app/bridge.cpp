#include "bridge.hpp"

#include "halvi/build_config.hpp"
#include "state.hpp"
#include "trust.hpp"

namespace halvi {

Status require_trusted_caller(shell::Webview& view) {
  auto address = view.url();
  if (!address || !is_trusted_url_text(*address)) return fail("not allowed");
  return ok();
}

namespace bridge {

// ---------------------------------------------------------------------------
// Page emission

// A JSON string literal that is also a JavaScript string literal on every
// engine: U+2028 and U+2029, which JSON leaves as they are, become escapes.
std::string js_string_literal(std::string_view text) {
  std::string quoted = json_quote(text);
  std::string out;
  out.reserve(quoted.size());
  for (std::size_t i = 0; i < quoted.size(); ++i) {
    if (quoted.compare(i, 3, "\xE2\x80\xA8") == 0) {
      out += "\\u2028";
      i += 2;
    } else if (quoted.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += "\\u2029";
      i += 2;
    } else {
      out += quoted[i];
    }
  }
  return out;
}

namespace {

// Runs in the page: nothing happens unless the document is of the origin the
// delivery was checked for and window.__hvEmit is the bridge's own (an own,
// read-only, fixed function property, as the bridge script defines it).
constexpr std::string_view receiver_function =
    "function(o,c,p){if(location.origin!==o||window.__hvBridge!==true)return;"
    "var d=Object.getOwnPropertyDescriptor(window,\"__hvEmit\");"
    "if(!d||d.writable!==false||d.configurable!==false||typeof d.value!==\"function\")return;"
    "d.value(c,JSON.parse(p))}";

}  // namespace

std::string_view emission_receiver() { return receiver_function; }

std::string emission_script_of_literals(std::string_view origin, std::string_view channel_literal,
                                        std::string_view payload_literal) {
  std::string script;
  script.reserve(receiver_function.size() + origin.size() + channel_literal.size() + payload_literal.size() + 16);
  script += '(';
  script += receiver_function;
  script += ")(";
  script += js_string_literal(origin);
  script += ',';
  script += channel_literal;
  script += ',';
  script += payload_literal;
  script += ')';
  return script;
}

std::string emission_script(std::string_view origin, std::string_view channel, const Json& payload) {
  // The payload is compact JSON with sorted keys, then quoted once more as
  // the string that JSON.parse reads in the page.
  return emission_script_of_literals(origin, js_string_literal(channel), js_string_literal(dump_compact(payload)));
}

void reply_to_page(shell::Webview& view, std::string_view channel, const Json& payload) {
  (void)view.emit(shell::PageEvent{std::string(channel), dump_compact(payload)});
}

void emit_to_main(App& app, std::string_view channel, const Json& payload) {
  if (app.shell == nullptr) return;
  if (auto main = app.shell->window("main")) reply_to_page(*main, channel, payload);
}

// ---------------------------------------------------------------------------
// Bridge script

namespace detail {
// Generated from src/app/bridge_script.js when the program is built.
extern const std::string_view bridge_script_template;
}  // namespace detail

std::string bridge_script(std::string_view version) {
  constexpr std::string_view dev = "__HV_DEV__";
  constexpr std::string_view ver = "__HV_VERSION__";
  const std::string_view tpl = detail::bridge_script_template;
  // Both places are found before anything is put in, so a version that reads
  // like a placeholder stays as it is. The build checks that each stands once.
  struct Fill {
    std::size_t at;
    std::size_t length;
    std::string text;
  };
  Fill first{tpl.find(dev), dev.size(), "false"};
  Fill second{tpl.find(ver), ver.size(), js_string_literal(version)};
  if (second.at < first.at) std::swap(first, second);

  std::string out;
  out.reserve(tpl.size() + second.text.size());
  std::size_t pos = 0;
  for (const Fill* f : {&first, &second}) {
    if (f->at == std::string_view::npos) continue;
    out.append(tpl.substr(pos, f->at - pos));
    out += f->text;
    pos = f->at + f->length;
  }
  out.append(tpl.substr(pos));
  return out;
}

}  // namespace bridge
}  // namespace halvi
