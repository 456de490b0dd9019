// What the MQTT 3.1.1 wire format asks of the packets the client builds:
// their sizes, and the rules a topic filter keeps.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace halvi::mqtt {

// The size on the wire of a packet whose remaining length is `remaining`:
// the fixed header, the remaining-length bytes and the rest.
std::size_t packet_size(std::size_t remaining);

// CONNECT with the protocol name, level, flags, keep-alive and these payload
// fields.
std::size_t connect_packet_size(std::string_view client_id, std::string_view username, std::string_view password);

// PUBLISH with this topic and payload at `qos` (a packet id above QoS 0).
std::size_t publish_packet_size(std::string_view topic, int qos, std::size_t payload_size);

// Where the SUBSCRIBE that starts at `topics[from]` ends: as many filters as
// fit `max_outgoing_packet`, and at least one.
std::size_t subscribe_batch_end(const std::vector<std::string>& topics, std::size_t from,
                                std::size_t max_outgoing_packet);

// Whether the client accepts `topic` as a subscription filter: a non-empty
// UTF-8 text that keeps the MQTT wildcard rules and fits one packet.
bool valid_topic_filter(std::string_view topic, std::size_t max_outgoing_packet = 64 * 1024);

}  // namespace halvi::mqtt
