// Logging: one spdlog logger per module path ("halvi_desktop_lib::print"),
// all writing to one shared set of sinks so that tests can listen in.
#pragma once
#ifndef HALVI_LAYER_BASE
#error "base/ headers are for the base layer and those above it, included by name"
#endif

#include <spdlog/spdlog.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "result.hpp"

namespace halvi::logging {

// The logger targets, each written once: logs are read by these names, and
// tests listen for them.
inline constexpr std::string_view lib = "halvi_desktop_lib";
inline constexpr std::string_view bridge_target = "halvi_desktop_lib::bridge";
inline constexpr std::string_view escpos_target = "halvi_desktop_lib::escpos";
inline constexpr std::string_view machine_target = "halvi_desktop_lib::machine";
inline constexpr std::string_view mqtt_target = "halvi_desktop_lib::mqtt";
inline constexpr std::string_view print_target = "halvi_desktop_lib::print";
inline constexpr std::string_view shell_target = "halvi_desktop_lib::shell";
inline constexpr std::string_view ui_target = "halvi_desktop_lib::ui";

// A text from outside (a peer's or the page's words, a printer, queue,
// host or topic name) made fit for one log line: control characters, the
// line and paragraph separators and bytes that are not UTF-8 are written as
// escapes (\n, \x1b, \u0085, \u2028, \xff) and a backslash as two, so no
// text can end a line or forge the next one.
std::string escaped(std::string_view text);

// The logger for a module path; created on first use, level info.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Standard output at level info; called once at start.
void init_stdout();
// The rotating file log in `dir`: files of at most `max_file_bytes`,
// `files` in all (the current one and the rotated ones; at least one). A
// later call replaces the earlier file log.
Status init_file_log(const std::filesystem::path& dir, std::uint64_t max_file_bytes, unsigned files);

void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);
void set_level(spdlog::level::level_enum level);

}  // namespace halvi::logging
