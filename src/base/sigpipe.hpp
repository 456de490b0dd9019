// SIGPIPE, ignored by the whole process from its start.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

namespace halvi {

// Ignores SIGPIPE for the whole process, so that a write to a connection or a
// pipe whose other end has gone fails with EPIPE instead of ending the
// program. Writes of the program's own go out with MSG_NOSIGNAL, or with the
// signal blocked around them, but libraries write with write(2) too
// (libmosquitto; libcurl leaves it to the program once CURLOPT_NOSIGNAL is
// set). Called first thing in main, before any thread, and again at the start
// of `run` and of the order client, which may run without that main; calling
// it again changes nothing. Children start with default signal handling
// (process.cpp), so none of them inherits it.
void ignore_sigpipe();

}  // namespace halvi
