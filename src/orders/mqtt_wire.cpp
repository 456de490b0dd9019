// Packet sizes and topic filter rules of MQTT 3.1.1.
#include "mqtt_wire.hpp"

#include <mosquitto.h>

namespace halvi::mqtt {
namespace {

std::size_t varint_size(std::size_t n) {
  std::size_t size = 1;
  while (n >= 128) {
    n /= 128;
    ++size;
  }
  return size;
}

// A filter in SUBSCRIBE: its two-byte length, the text, the options byte.
std::size_t subscribe_entry_size(std::string_view topic) { return 2 + topic.size() + 1; }

// SUBSCRIBE's packet id.
constexpr std::size_t subscribe_header = 2;

}  // namespace

std::size_t packet_size(std::size_t remaining) { return 1 + varint_size(remaining) + remaining; }

std::size_t connect_packet_size(std::string_view client_id, std::string_view username, std::string_view password) {
  // Protocol name "MQTT", level, flags, keep-alive; then the payload fields,
  // each with its two-byte length.
  return packet_size(10 + 2 + client_id.size() + 2 + username.size() + 2 + password.size());
}

std::size_t publish_packet_size(std::string_view topic, int qos, std::size_t payload_size) {
  return packet_size(2 + topic.size() + (qos > 0 ? 2 : 0) + payload_size);
}

std::size_t subscribe_batch_end(const std::vector<std::string>& topics, std::size_t from,
                                std::size_t max_outgoing_packet) {
  std::size_t end = from;
  std::size_t remaining = subscribe_header;
  while (end < topics.size()) {
    std::size_t add = subscribe_entry_size(topics[end]);
    if (end > from && packet_size(remaining + add) > max_outgoing_packet) break;
    remaining += add;
    ++end;
  }
  return end;
}

bool valid_topic_filter(std::string_view topic, std::size_t max_outgoing_packet) {
  if (topic.empty() || topic.size() > 65535) return false;
  if (packet_size(subscribe_header + subscribe_entry_size(topic)) > max_outgoing_packet) return false;
  std::string text(topic);
  if (mosquitto_validate_utf8(text.data(), static_cast<int>(text.size())) != MOSQ_ERR_SUCCESS) return false;
  return mosquitto_sub_topic_check(text.c_str()) == MOSQ_ERR_SUCCESS;
}

}  // namespace halvi::mqtt
