#include "bridge.hpp"

#include "json.hpp"

namespace halvi::bridge {
namespace detail {
extern const std::string_view bridge_script_template;
}  // namespace detail

namespace {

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

}  // namespace

std::string bridge_script(std::string_view version) {
  constexpr std::string_view dev = "__HV_DEV__";
  constexpr std::string_view ver = "__HV_VERSION__";
  const std::string_view tpl = detail::bridge_script_template;
  // Both places are found in the template before anything is put in, so a
  // version that itself reads like a placeholder stays as it is.
  std::size_t dev_at = tpl.find(dev);
  std::size_t ver_at = tpl.find(ver);
  struct Fill {
    std::size_t at;
    std::size_t length;
    std::string text;
  };
  Fill first{dev_at, dev.size(), "false"};
  Fill second{ver_at, ver.size(), js_string_literal(version)};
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

}  // namespace halvi::bridge
