// Reading the connection details of the "connect-mqtt" request, and the
// broker host, port and topics they give.
#include "mqtt_details.hpp"

#include <limits>
#include <span>
#include <utility>

#include "number.hpp"
#include "request_reader.hpp"
#include "unicode.hpp"

namespace halvi {
namespace mqtt {
namespace {

// An absent field reads as an empty string, not an error, so each missing credential stays empty.
// A present field must be a string.
Result<std::string> read_text(const Json* value) {
  if (value == nullptr) return std::string();
  return request::read_string(*value);
}

// Accepts an object with "topic" or an array whose first element is the topic. When the topic is
// missing, an array is reported by its length and an object by the missing key.
Result<TopicRef> read_topic_ref(const Json& value) {
  auto fields = request::Fields::open(value, "struct TopicRef", 1);
  if (!fields.ok()) return std::move(fields).take_error();
  const Json* topic = fields->get("topic", 0);
  if (topic == nullptr) {
    if (fields->is_array()) return request::invalid_length(0, "struct TopicRef with 1 element");
    return request::missing_field("topic");
  }
  auto text = request::read_string(*topic);
  if (!text.ok()) return std::move(text).take_error();
  return TopicRef{std::move(text).value()};
}

}  // namespace

Result<Credentials> read_credentials(const Json& value) {
  auto fields = request::Fields::open(value, "struct Credentials", 3);
  if (!fields.ok()) return std::move(fields).take_error();
  Credentials c;
  struct Field {
    const char* key;
    std::size_t index;
    std::string Credentials::*member;
  };
  // An object is read in its keys' byte order, an array in field order.
  static constexpr Field by_index[] = {
      {"clientId", 0, &Credentials::client_id},
      {"username", 1, &Credentials::username},
      {"password", 2, &Credentials::password},
  };
  // Both tables give each key the same index. The order only decides which field's error comes
  // back first when several are bad, for example a bad "password" before a bad "username" in an
  // object.
  static constexpr Field by_key[] = {
      {"clientId", 0, &Credentials::client_id},
      {"password", 2, &Credentials::password},
      {"username", 1, &Credentials::username},
  };
  for (const Field& f : fields->is_array() ? std::span<const Field>(by_index) : std::span<const Field>(by_key)) {
    auto text = read_text(fields->get(f.key, f.index));
    if (!text.ok()) return std::move(text).take_error();
    c.*f.member = std::move(text).value();
  }
  return c;
}

// Anything but an array is a type error. The first bad element ends the read with its error, and
// an empty array gives no refs.
Result<std::vector<TopicRef>> read_topic_refs(const Json& value) {
  if (!value.is_array()) return request::invalid_type(value, "a sequence");
  std::vector<TopicRef> refs;
  refs.reserve(value.size());
  for (const Json& element : value) {
    auto ref = read_topic_ref(element);
    if (!ref.ok()) return std::move(ref).take_error();
    refs.push_back(std::move(ref).value());
  }
  return refs;
}

// port is kept as raw JSON here; details_port reads it later.
Result<Details> read_details(const Json& value) {
  auto fields = request::Fields::open(value, "struct Details", 6);
  if (!fields.ok()) return std::move(fields).take_error();
  Details d;
  bool have_settings = false;

  auto read_field = [&](std::string_view key, std::size_t index) -> Status {
    const Json* v = fields->get(key, index);
    if (v == nullptr) return ok();
    // One lambda serves both layouts. A null lookup leaves the field at its default.
    if (key == "host" || key == "hostAddress" || key == "topic") {
      auto text = request::read_string(*v);
      if (!text.ok()) return std::move(text).take_error();
      (key == "host" ? d.host : key == "hostAddress" ? d.host_address : d.topic) = std::move(text).value();
    } else if (key == "port") {
      d.port = *v;
    } else if (key == "settings") {
      auto c = mqtt::read_credentials(*v);
      if (!c.ok()) return std::move(c).take_error();
      d.settings = std::move(c).value();
      have_settings = true;
    } else if (key == "subscribe") {
      auto refs = mqtt::read_topic_refs(*v);
      if (!refs.ok()) return std::move(refs).take_error();
      d.subscribe = std::move(refs).value();
    }
    return ok();
  };

  if (fields->is_array()) {
    static constexpr std::string_view order[] = {"host", "hostAddress", "port", "settings", "topic", "subscribe"};
    for (std::size_t i = 0; i < 6; ++i) {
      // Settings is required in an array, but topic and subscribe are not. So ["h","",1883] fails
      // here with length 3, while a 4-element array reads with no topic and no subscriptions.
      if (i == 3 && fields->array_size() <= 3) return request::invalid_length(3, "struct Details with 6 elements");
      auto s = read_field(order[i], i);
      if (!s.ok()) return std::move(s).take_error();
    }
  } else {
    // These are the keys in byte order ("host" before "hostAddress", "settings" before
    // "subscribe"). Settings is checked for only after all keys are read, so a bad field elsewhere
    // is reported first.
    static constexpr std::pair<std::string_view, std::size_t> keys[] = {
        {"host", 0}, {"hostAddress", 1}, {"port", 2}, {"settings", 3}, {"subscribe", 5}, {"topic", 4}};
    for (auto [key, index] : keys) {
      auto s = read_field(key, index);
      if (!s.ok()) return std::move(s).take_error();
    }
    if (!have_settings) return request::missing_field("settings");
  }
  return d;
}

// Numbers keep their low 16 bits: 74419 gives 8883, and 65536 gives 0, which becomes default_port.
// Negative numbers, strings that are not a decimal from 1 to 65535 once trimmed, and any other
// JSON type also give default_port.
std::uint16_t details_port(const Details& details) {
  const Json& p = details.port;
  auto low16 = [](std::uint64_t v) -> std::uint16_t {
    auto port = static_cast<std::uint16_t>(v & 0xFFFF);
    return port == 0 ? default_port : port;
  };
  if (p.is_number_unsigned()) return low16(p.get<std::uint64_t>());
  if (p.is_number_integer()) {
    auto v = p.get<std::int64_t>();
    return v < 0 ? default_port : low16(static_cast<std::uint64_t>(v));
  }
  if (p.is_string()) {
    auto value = number::parse_decimal(unicode::trim(p.get_ref<const std::string&>()),
                                       std::numeric_limits<std::uint16_t>::max());
    return value && *value != 0 ? static_cast<std::uint16_t>(*value) : default_port;
  }
  return default_port;
}

std::string clean_topic(std::string_view topic) { return std::string(unicode::trim(topic)); }

// The single topic comes first, then each subscribe entry, all trimmed. Blank ones are dropped and
// duplicates are kept.
std::vector<std::string> details_topics(const Details& details) {
  std::vector<std::string> topics;
  auto add = [&topics](std::string_view candidate) {
    auto t = clean_topic(candidate);
    if (!t.empty()) topics.push_back(std::move(t));
  };
  add(details.topic);
  for (const auto& ref : details.subscribe) add(ref.topic);
  return topics;
}

std::string broker_host(const Details& details) {
  std::string_view address = unicode::trim(details.host_address);
  if (!address.empty()) return std::string(address);
  std::string_view host = unicode::trim(details.host);
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos) {
    host.remove_prefix(scheme_end + 3);
    if (auto second = host.find("://"); second != std::string_view::npos) host = host.substr(0, second);
  }
  if (auto cut = host.find_first_of("/:"); cut != std::string_view::npos) host = host.substr(0, cut);
  return std::string(host);
}

}  // namespace mqtt

}  // namespace halvi
