// The crash-report writer of fatal signals: the handler that writes the
// report file with async-signal-safe calls only, the text it writes
// (prepared beforehand in ordinary code), and putting the handlers in place
// and back.
#pragma once
#ifndef HALVI_LAYER_REPORTS
#error "reports/ headers are for the reports layer and those above it, included by name"
#endif

#include <signal.h>

#include <iterator>
#include <memory>
#include <string>
#include <string_view>

namespace halvi::sentry::crash {

// Crash reports are files "crash-{event id}.envelope" of the crash folder;
// the handler writes "crash-{event id}.envelope.tmp" and renames it when
// done.
inline constexpr std::string_view file_prefix = "crash-";
inline constexpr std::string_view file_suffix = ".envelope";

inline constexpr int fatal_signals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGILL, SIGFPE};

// Everything the signal handler needs, built in ordinary code beforehand.
struct PreparedCrash {
  std::string tmp_path;
  std::string path;
  std::string prefix;  // envelope and event text up to the event's closing brace
};

// Swaps in the text the handler writes; nothing means the handler writes
// nothing. The old text is freed unless a handler may be reading it (then
// it is left alone: the process is ending anyway).
void publish(std::unique_ptr<PreparedCrash> next);

// The fatal-signal actions that were in place before ours.
struct SavedActions {
  struct sigaction previous[std::size(fatal_signals)]{};
};

// Puts the handler in place for every fatal signal, on an alternate stack
// when the thread has none, and keeps the actions it replaces.
void install_handlers(SavedActions& saved);
// Puts the saved actions back.
void restore_handlers(const SavedActions& saved);

}  // namespace halvi::sentry::crash
