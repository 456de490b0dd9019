// The connection-details reader on a JSON value parsed from the input, with
// the port, topics and broker host the order connection takes from it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "json.hpp"
#include "mqtt.hpp"
#include "unicode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvi::fuzz::require;
  namespace mqtt = halvi::mqtt;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  halvi::Json value = halvi::parse_or_discarded(input);
  if (value.is_discarded()) return 0;
  auto details = halvi::mqtt::read_details(value);
  if (!details) {
    require(!details.error().empty(), "refused details without a reason", input);
    return 0;
  }
  require(mqtt::details_port(*details) != 0, "broker port 0", input);
  for (const std::string& topic : mqtt::details_topics(*details))
    require(!topic.empty() && halvi::unicode::trim(topic) == topic, "topic empty or not trimmed", input, topic);
  const std::string host = mqtt::broker_host(*details);
  if (halvi::unicode::trim(details->host_address).empty())
    require(host.find_first_of("/:") == std::string::npos, "broker host keeps a path or port", input, host);
  return 0;
}
