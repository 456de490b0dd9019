// Logging: one spdlog logger per module path ("halvi_desktop_lib::print"),
// all writing to one shared set of sinks so that tests can listen in.
#pragma once

#include <spdlog/spdlog.h>

#include <filesystem>
#include <memory>
#include <string_view>

#include "result.hpp"

namespace halvi::logging {

inline constexpr std::string_view lib = "halvi_desktop_lib";

// The logger for a module path; created on first use, level info.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Standard output at level info; called once at start.
void init_stdout();
// The rotating file log in `dir`: files of at most 2,000,000 bytes, 5 in all.
Status init_file_log(const std::filesystem::path& dir);

void add_sink(const spdlog::sink_ptr& sink);
void remove_sink(const spdlog::sink_ptr& sink);
void set_level(spdlog::level::level_enum level);

}  // namespace halvi::logging
