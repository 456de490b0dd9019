// The order server's messages: what each topic's publication leads to (print
// jobs, page events, notifications, popups, dialogs, reloads, a restart).
#pragma once
#ifndef HALVI_LAYER_ORDERS
#error "orders/ headers are for the orders layer and those above it, included by name"
#endif

#include <string>
#include <string_view>

#include "job.hpp"
#include "json.hpp"
#include "order_host.hpp"
#include "print_host.hpp"
#include "runtime.hpp"

namespace halvi::mqtt {

// Handles one incoming publication on the event-loop task; does not wait
// for the network or for printing.
void handle_message(const OrderHandle& owner, std::string_view topic, std::string_view payload);

// Prints `job` as a task of its own, not awaited: it goes on whatever
// happens to the connection.
void spawn_print_job(const OrderHandle& owner, print::PrintJob job);
Task<> print_job_task(print::PrintHandle printer, print::PrintJob job);

// The text member "url" of a message; empty when missing or not a string.
std::string message_url(const Json& message);

// The address of a new order's popup: a trusted notification page gets
// "ui=2" added to its query unless it has a "ui" pair; every other address
// stays as it is.
std::string popup_address(std::string_view address);

}  // namespace halvi::mqtt
