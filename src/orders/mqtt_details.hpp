// The connection details of the "connect-mqtt" request: the records the POS
// sends, their readers, and what the connection takes from them (the broker
// host and port, the topics).
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "result.hpp"

namespace halvi {

struct Credentials {
  std::string client_id;  // "clientId"
  std::string username;   // "username"
  std::string password;   // "password"
};

struct TopicRef {
  std::string topic;  // "topic", required
};

struct Details {
  std::string host;                 // "host": maybe with a scheme, a port or a path
  std::string host_address;         // "hostAddress": the host alone
  Json port;                        // "port": any JSON value; null when absent
  Credentials settings;             // "settings", required
  std::string topic;                // "topic"
  std::vector<TopicRef> subscribe;  // "subscribe"
};

namespace mqtt {

inline constexpr std::uint16_t default_port = 1883;

// Reads the "connect-mqtt" argument, an already parsed JSON value.
Result<Details> read_details(const Json& value);
// Readers for the parts of Details, by the request-record rules.
Result<Credentials> read_credentials(const Json& value);
Result<std::vector<TopicRef>> read_topic_refs(const Json& value);

// The broker port: 1..65535, never 0 (1883 when "port" cannot be used).
std::uint16_t details_port(const Details& details);
// A topic with Unicode white space trimmed at both ends.
std::string clean_topic(std::string_view topic);
// "topic" then every "subscribe" topic, trimmed, empty ones dropped,
// duplicates kept.
std::vector<std::string> details_topics(const Details& details);

// The broker host: the trimmed "hostAddress", or else the trimmed "host"
// after its "://" and before its first '/' or ':'.
std::string broker_host(const Details& details);

}  // namespace mqtt

}  // namespace halvi
