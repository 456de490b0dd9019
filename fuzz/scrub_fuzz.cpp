// Report scrubbing on arbitrary text: after it no value of the filter key is
// left but the filter mark, and scrubbing again changes nothing. The report
// hooks run on the input read as an event.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json.hpp"
#include "telemetry.hpp"
#include "unicode.hpp"

namespace {

using halvi::fuzz::require;
namespace telemetry = halvi::telemetry;

// Every filter key in `text` is followed by the filter mark and then by the
// end of the text or a character that ends a value.
void require_filtered(std::string_view text, std::string_view input) {
  for (std::size_t at = text.find(telemetry::filter_key); at != std::string_view::npos;
       at = text.find(telemetry::filter_key, at + 1)) {
    std::string_view value = text.substr(at + telemetry::filter_key.size());
    require(value.starts_with(telemetry::filter_mark), "a key value survived scrubbing", input, text);
    value.remove_prefix(telemetry::filter_mark.size());
    if (value.empty()) continue;
    char32_t c;
    halvi::unicode::decode(value, 0, c);
    require(halvi::unicode::is_white_space(c) || c == '"' || c == '&' || c == '\'', "the filter mark runs on", input,
            text);
  }
}

void require_filtered_member(const halvi::Json& object, const char* key, std::string_view input) {
  if (!object.is_object()) return;
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) require_filtered(it->get_ref<const std::string&>(), input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string once = telemetry::scrub(input);
  require_filtered(once, input);
  require(telemetry::scrub(once) == once, "scrubbing twice changes the text", once, telemetry::scrub(once));
  if (once.find(telemetry::filter_key) == std::string::npos)
    require(input.find(telemetry::filter_key) == std::string_view::npos, "a filter key disappeared", input, once);

  halvi::Json value = halvi::parse_or_discarded(input);
  if (value.is_discarded()) return 0;
  halvi::Json event = telemetry::before_send(value);
  require_filtered_member(event, "message", input);
  if (event.is_object() && event.contains("request") && event["request"].is_object()) {
    const halvi::Json& request = event["request"];
    require(!request.contains("query_string") && !request.contains("cookies"), "request kept its query or cookies",
            input);
  }
  halvi::Json crumb = telemetry::before_breadcrumb(std::move(value));
  require_filtered_member(crumb, "message", input);
  return 0;
}
