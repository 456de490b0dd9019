// The channel dispatcher behind hv_send.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <memory>
#include <string>

#include "json.hpp"
#include "mqtt.hpp"
#include "result.hpp"
#include "runtime.hpp"
#include "shell.hpp"
#include "state.hpp"

namespace halvi::bridge {

// Checks the caller, runs the channel's operation and answers the caller on
// its reply channel. Errors are only: an unreadable caller address, "not
// allowed", "bad MQTT details: {}" and "topic missing".
Task<Status> dispatch_channel(AppHandle app, std::shared_ptr<shell::Webview> caller, std::string channel, Json arg);

// "bad MQTT details: {}" for a details read that failed.
Result<Details> details_or_error(Result<Details> read);

// Starts a task that runs mqtt::connect and answers `caller` on
// "connect-mqtt-reply" with {"success": true, "data": text} or
// {"success": false, "error": text}. Returns at once.
void spawn_connect(AppHandle app, std::shared_ptr<shell::Webview> caller, Details details);

// The update notice: a dialog that is not awaited.
void show_update_info(App& app);

}  // namespace halvi::bridge
