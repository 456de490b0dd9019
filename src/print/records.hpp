// Print records: each job's outcome uploaded to the vendor's logger, one
// thread per upload, bounded, never retried.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <cstddef>
#include <memory>
#include <string>

#include "http.hpp"
#include "json.hpp"
#include "runtime.hpp"

namespace halvi::print {

// Starts post_print_log as a detached task and returns at once.
void spawn_print_log(Runtime& runtime, std::shared_ptr<HttpClient> client, Json payload);

// Uploads waiting for an answer at one time; a record beyond them is
// dropped with a debug line.
inline constexpr std::size_t max_uploads_in_flight = 256;

// POSTs the payload as compact JSON to the logger address with at most 10 s;
// no retry. Only a request that got no response leaves a trace: the debug
// line "logger: {error}".
// The request runs on a thread of its own (Runtime::start_thread), so
// uploads never wait for one another nor hold up the blocking pool.
Task<> post_print_log(std::shared_ptr<HttpClient> client, Json payload, Runtime* runtime);

// Where print records go: the build's logger address unless a test set
// another (an empty text restores it).
std::string logger_url();
void set_logger_url(std::string url);

}  // namespace halvi::print
