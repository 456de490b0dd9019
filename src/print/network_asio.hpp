// The Asio that printing's network code (the raw TCP transport, the scan and
// the record uploads) is written with: Asio itself, the experimental operators
// and channels, and the completion token that gives outcomes as tuples. A file
// includes this before any other header, so that the workaround below wraps
// Asio's first inclusion in it.
#pragma once
#ifndef HALVI_LAYER_PRINT
#error "print/ headers are for the print layer and those above it, included by name"
#endif

// ---- GCC 12 workaround ----
// GCC 12 at -O2 sees a null pointer in Asio's scheduler that cannot be null
// (compensating_work_started on a reactor thread); the warning is Asio's.
// Remove it once the build's compiler is past GCC 12 and the transport and
// the scan build clean without it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#pragma GCC diagnostic pop
// ---- end of workaround ----

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace halvi::print {

// Outcomes as (error, values...) tuples, never thrown.
inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace halvi::print
