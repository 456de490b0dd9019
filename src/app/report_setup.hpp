// The program's error-report client: its options from the application's
// identity and folders.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <string_view>

#include "config.hpp"
#include "context.hpp"
#include "result.hpp"
#include "sentry.hpp"

namespace halvi::telemetry {

// The client options of the program: `dsn`, release "halvi-desktop@3.1.1",
// environment "production", the scrubbing hooks, the program's user agent,
// crash reports kept in the data folder.
sentry::Options client_options(const AppIdentity& identity, std::string_view dsn, const Folders& folders);

// telemetry::init with those options.
Status init(const AppIdentity& identity, std::string_view dsn, const Folders& folders);

}  // namespace halvi::telemetry
