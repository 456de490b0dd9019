// The event loop of one order connection: reconnection with back-off, the
// connected flag, the re-subscription after every CONNACK, the error
// reports, and every incoming message handed on.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <memory>
#include <string>
#include <string_view>

#include "event_loop_task.hpp"
#include "mqtt_client.hpp"
#include "mqtt_first_result.hpp"
#include "mqtt_slot.hpp"
#include "order_host.hpp"
#include "runtime.hpp"

namespace halvi::mqtt {

// The first result, and the error report, when the broker refuses the login.
inline constexpr std::string_view login_refused_text = "Order connection login was refused";

// Starts run_event_loop on a strand of its own and returns its handle.
EventLoopTask spawn_event_loop(OrderHandle owner, ConnectionDriver driver, std::string host, RequestSender sender,
                               std::shared_ptr<TopicSet> topics, std::shared_ptr<ConnStatus> status,
                               FirstResultSender first_result);

// Drives one connection until the broker refuses the login or the task is
// cancelled: reconnection with back-off, the connected flag and the tray
// line, the re-subscription after every CONNACK, the error reports, and
// every incoming message through handle_message.
Task<> run_event_loop(OrderHandle owner, ConnectionDriver driver, std::string host, RequestSender sender,
                      std::shared_ptr<TopicSet> topics, std::shared_ptr<ConnStatus> status,
                      FirstResultSender first_result);

}  // namespace halvi::mqtt
