// A small client for error-reporting services that speak the Sentry
// protocol, as a whole: the DSN, events and their envelopes, the server's
// rate limits, and the client with its background sender and crash reports.
#pragma once

#include "sentry_client.hpp"
#include "sentry_dsn.hpp"
#include "sentry_envelope.hpp"
#include "sentry_rate_limits.hpp"
