// The order connection as a whole, for the program and its tests: the
// connection details, the standing connection with its slot and event loop,
// and the handling of the order server's messages.
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include "event_loop_task.hpp"
#include "mqtt_client.hpp"
#include "mqtt_connection.hpp"
#include "mqtt_details.hpp"
#include "mqtt_event_loop.hpp"
#include "mqtt_first_result.hpp"
#include "mqtt_slot.hpp"
#include "mqtt_timing.hpp"
#include "order_host.hpp"
#include "order_messages.hpp"
