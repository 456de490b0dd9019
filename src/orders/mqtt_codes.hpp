// The client's texts for libmosquitto's result codes and for the broker's
// CONNACK return codes.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <string>

namespace halvi::mqtt {

// The MQTT 3.1.1 CONNACK return codes that refuse the login itself.
inline constexpr int connack_bad_user_name_or_password = 4;
inline constexpr int connack_not_authorized = 5;

std::string connack_text(int code);
// `saved_errno` is errno as the library left it, for its network errors.
std::string error_text(int mosq_code, int saved_errno = 0);

}  // namespace halvi::mqtt
