// The page emission script for a fuzzed channel and payload. The script must
// be one call expression: the channel as a JSON string that reads back as
// the channel, the payload as compact JSON, and no raw line break anywhere.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge.hpp"
#include "check.hpp"
#include "json.hpp"

namespace {

bool valid_utf8(const std::string& text) {
  try {
    (void)halvi::Json(text).dump();
    return true;
  } catch (const halvi::Json::type_error&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvi::fuzz::require;
  FuzzedDataProvider provider(data, size);
  const std::string channel = provider.ConsumeRandomLengthString(256);
  const std::string rest = provider.ConsumeRemainingBytesAsString();
  halvi::Json payload = halvi::parse_or_discarded(rest);
  if (payload.is_discarded()) payload = rest;  // a text payload, possibly invalid UTF-8

  const std::string script = halvi::bridge::emission_script(channel, payload);
  require(script.find('\n') == std::string::npos && script.find('\r') == std::string::npos,
          "raw line break in the script", script);

  constexpr std::string_view head = "window.__hvEmit&&window.__hvEmit(";
  require(script.starts_with(head) && script.ends_with(")"), "script is not the guarded call", script);
  const std::string quoted = halvi::json_quote(channel);
  const std::string payload_text = halvi::dump_compact(payload);
  require(script.size() == head.size() + quoted.size() + 1 + payload_text.size() + 1 &&
              std::string_view(script).substr(head.size(), quoted.size()) == quoted &&
              script[head.size() + quoted.size()] == ',' &&
              std::string_view(script).substr(head.size() + quoted.size() + 1, payload_text.size()) == payload_text,
          "script is not head, channel, comma, payload", script);

  // The channel reads back unchanged (invalid UTF-8 as U+FFFD).
  halvi::Json channel_back = halvi::parse_or_discarded(quoted);
  require(channel_back.is_string(), "channel is not a JSON string", quoted);
  if (valid_utf8(channel))
    require(channel_back.get_ref<const std::string&>() == channel, "channel changes through the script", channel,
            quoted);
  else
    require(valid_utf8(channel_back.get_ref<const std::string&>()), "replaced channel is not UTF-8", quoted);

  // The payload is one JSON value whose compact form is itself.
  halvi::Json payload_back = halvi::parse_or_discarded(payload_text);
  require(!payload_back.is_discarded(), "payload is not JSON", payload_text);
  require(halvi::dump_compact(payload_back) == payload_text, "payload text is not stable", payload_text,
          halvi::dump_compact(payload_back));
  return 0;
}
