// The one standing order connection: the connect request that makes, reuses
// or replaces it, and the subscriptions added to it later.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "mqtt_details.hpp"
#include "order_host.hpp"
#include "result.hpp"
#include "runtime.hpp"

namespace halvi::mqtt {

inline constexpr std::string_view connected_text = "connected";
inline constexpr std::string_view already_connected_text = "already connected";
inline constexpr std::string_view incomplete_text = "MQTT details are incomplete";
inline constexpr std::string_view not_reached_text = "Could not reach the order server yet; still trying";
inline constexpr std::string_view not_connected_text = "not connected";

// Connects with `details`, reuses the connection with the same key, or
// replaces it. Success text "connected" or "already connected".
Task<Result<std::string>> connect(OrderHandle owner, Details details);

// The subscribe channels: adds `topic` (already trimmed, not empty) to the
// connection's set and queues its subscription, holding the slot meanwhile.
// Fails with "not connected" for an empty slot and with the client's text
// when the request cannot be queued (the topic stays in the set).
Task<Status> subscribe(OrderHandle owner, std::string topic);

}  // namespace halvi::mqtt
