// Name lookups for network printers: the system resolver on a thread of its
// own for each lookup, so that a name that never answers costs only the jobs
// that asked for it.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "network_asio.hpp"
#include "runtime.hpp"

namespace halvi::print {

struct Resolved {
  std::vector<asio::ip::tcp::endpoint> endpoints;
  std::string error;  // the resolver's text when it failed
};

// Resolves `host` for `port`; none when `deadline` passes first. The lookup
// is then left to end on its own thread, and its answer is dropped.
Task<std::optional<Resolved>> resolve_until(std::string host, std::uint16_t port,
                                            std::chrono::steady_clock::time_point deadline);

}  // namespace halvi::print
