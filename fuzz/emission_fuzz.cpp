// The page emission script for a fuzzed channel and payload. The script must
// be one call of the receiver: the origin, the channel as a string that reads
// back as the channel, the payload's compact JSON as a string, and no raw line
// break anywhere.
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

  const std::string origin = "https://pos.example";
  const std::string script = halvi::bridge::emission_script(origin, channel, payload);
  require(script.find('\n') == std::string::npos && script.find('\r') == std::string::npos,
          "raw line break in the script", script);
  require(script.find("\xE2\x80\xA8") == std::string::npos && script.find("\xE2\x80\xA9") == std::string::npos,
          "raw line or paragraph separator in the script", script);

  // The receiver, then its arguments: origin, channel and the payload's text,
  // each a JSON string.
  const std::string head = [] {
    std::string any = halvi::bridge::emission_script("", "", nullptr);
    return any.substr(0, any.find("})(") + 3);
  }();
  require(script.starts_with(head) && script.ends_with(")"), "script is not the guarded call", script);
  halvi::Json args = halvi::parse_or_discarded("[" + script.substr(head.size(), script.size() - head.size() - 1) + "]");
  require(args.is_array() && args.size() == 3 && args[0].is_string() && args[1].is_string() && args[2].is_string(),
          "arguments are not three strings", script);
  require(args[0].get_ref<const std::string&>() == origin, "origin changes through the script", script);
  const std::string payload_text = halvi::dump_compact(payload);
  require(args[2].get_ref<const std::string&>() == payload_text, "payload text changes through the script", script);

  // The channel reads back unchanged (invalid UTF-8 as U+FFFD).
  const std::string& channel_back = args[1].get_ref<const std::string&>();
  if (valid_utf8(channel))
    require(channel_back == channel, "channel changes through the script", channel, script);
  else
    require(valid_utf8(channel_back), "replaced channel is not UTF-8", script);

  // The payload is one JSON value whose compact form is itself.
  halvi::Json payload_back = halvi::parse_or_discarded(payload_text);
  require(!payload_back.is_discarded(), "payload is not JSON", payload_text);
  require(halvi::dump_compact(payload_back) == payload_text, "payload text is not stable", payload_text,
          halvi::dump_compact(payload_back));
  return 0;
}
