/*
 * Keeps one spdlog logger per target in a process-wide registry, created on first request and
 * reused after. All loggers write through one shared distributing sink, so a sink added or removed
 * (standard output, the rotating file, a test's listener) applies to every logger at once. The
 * registry mutex guards the logger map, the level and the current file sink. set_level changes
 * both existing loggers and the level later ones start with. escaped rewrites outside text so it
 * stays on one log line.
 */
#include "logging.hpp"

#include <fcntl.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "unicode.hpp"

namespace halvi::logging {
namespace {

struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sinks = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  spdlog::level::level_enum level = spdlog::level::info;
  spdlog::sink_ptr file_sink;  // the one file log, replaced by a later init_file_log
};

Registry& registry() {
  // A leaked pointer rather than a static object, so logging during static destruction still finds
  // the registry.
  static Registry* r = new Registry();  // never destroyed: loggers outlive static teardown
  return *r;
}

}  // namespace

std::string escaped(std::string_view text) {
  // Printable ASCII other than backslash passes through unchanged; DEL (0x7F) is escaped as \x7f.
  auto plain = [](unsigned char c) { return c >= 0x20 && c < 0x7F && c != '\\'; };
  std::size_t pos = 0;
  while (pos < text.size() && plain(static_cast<unsigned char>(text[pos]))) ++pos;
  // Fast path: a text with nothing to escape is copied once, without scanning it byte by byte
  // again.
  if (pos == text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  char buf[16];
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (plain(byte)) {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    if (byte < 0x80) {
      switch (byte) {
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          std::snprintf(buf, sizeof buf, "\\x%02x", byte);
          out += buf;
      }
      ++pos;
      continue;
    }
    char32_t c;
    const std::size_t length = unicode::decode(text, pos, c);
    // decode reports a byte that starts no valid sequence as U+FFFD of length 1, so that byte is
    // written as, e.g., \xff and the next byte is read afresh; a real encoded U+FFFD is three
    // bytes and is kept.
    if (c == 0xFFFD && length == 1) {
      std::snprintf(buf, sizeof buf, "\\x%02x", byte);
      out += buf;
    } else if (c <= 0x9F || c == 0x2028 || c == 0x2029) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      out.append(text.substr(pos, length));
    }
    pos += length;
  }
  return out;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  // The std::less<> comparator lets the lookup use the string_view without building a string.
  auto it = r.loggers.find(target);
  if (it != r.loggers.end()) return it->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), r.sinks);
  // A new logger starts at the level last given to set_level.
  logger->set_level(r.level);
  // A low-volume log: every line that is kept reaches the file at once, so
  // a crash or a kill loses nothing of it.
  logger->flush_on(spdlog::level::info);
  logger->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  r.loggers.emplace(std::string(target), logger);
  return logger;
}

void init_stdout() { add_sink(std::make_shared<spdlog::sinks::stdout_sink_mt>()); }

Status init_file_log(const std::filesystem::path& dir, std::uint64_t max_file_bytes, unsigned files) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(ec.message());
  spdlog::sink_ptr sink;
  try {
    // The file, at every opening (rotation included), is not handed to child
    // processes (the web engine's helpers, lp) nor to the program image a
    // restart starts.
    spdlog::file_event_handlers handlers;
    handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
      ::fcntl(::fileno(file), F_SETFD, FD_CLOEXEC);
    };
    // max_files counts the rotated copies beside the current file.
    sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>((dir / "halvi-desktop.log").string(),
                                                                  static_cast<std::size_t>(max_file_bytes),
                                                                  files > 0 ? files - 1 : 0, false, handlers);
  } catch (const spdlog::spdlog_ex& e) {
    return fail(e.what());
  }
  // The new sink is added before the earlier one is removed, so no line is lost in between.
  add_sink(sink);
  spdlog::sink_ptr earlier;
  {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Swapped under the lock, so each of two concurrent calls removes only the sink it displaced.
    earlier = std::exchange(r.file_sink, sink);
  }
  if (earlier) remove_sink(earlier);
  return ok();
}

void add_sink(const spdlog::sink_ptr& sink) {
  // This pattern matches the one in get.
  sink->set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  registry().sinks->add_sink(sink);
}

void remove_sink(const spdlog::sink_ptr& sink) { registry().sinks->remove_sink(sink); }

void set_level(spdlog::level::level_enum level) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.level = level;
  for (auto& [name, logger] : r.loggers) logger->set_level(level);
}

}  // namespace halvi::logging
