// A small client for error-reporting services that speak the Sentry
// protocol, as a whole: the DSN, events and their envelopes, the server's
// rate limits, and the client with its background sender and crash reports.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include "sentry_client.hpp"
#include "sentry_dsn.hpp"
#include "sentry_envelope.hpp"
#include "sentry_rate_limits.hpp"
