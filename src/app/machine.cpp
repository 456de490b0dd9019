/*
 * Works out the machine id: a SHA-256 of the host UUID when one can be read, else the trimmed text
 * of the stored "machine-id" file, else the hash of a new random UUID, which is then stored. The
 * UUID text helpers parse and write the 8-4-4-4-12 form.
 */
#include "machine.hpp"

#include <glib.h>

#include <fstream>

#include "config.hpp"
#include "crypto.hpp"
#include "logging.hpp"
#include "unicode.hpp"

namespace halvi::machine {
namespace {

// Gives -1 for any character that is not a hexadecimal digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 8-4-4-4-12 hexadecimal text of the 16 bytes, in the given digits' case.
std::string uuid_text(const HostUuid& uuid, const char (&digits)[17]) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // A hyphen before bytes 4, 6, 8 and 10 gives the 8-4-4-4-12 groups.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // High half first: the byte 0xAB is written "AB".
    out += digits[uuid[i] >> 4];
    out += digits[uuid[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::optional<HostUuid> parse_uuid_text(std::string_view text) {
  text = unicode::trim(text);
  if (text.size() != 36) return std::nullopt;
  HostUuid out{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // With the length fixed at 36, the hyphens must sit at 8, 13, 18 and 23, which leaves 32
    // digits for the 16 bytes, so i + 1 stays in range.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::optional<HostUuid> read_dmi_product_uuid(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  // Only the first line is read.
  std::getline(in, line);
  return parse_uuid_text(line);
}

std::string host_uuid_text(const HostUuid& uuid) { return uuid_text(uuid, "0123456789ABCDEF"); }

std::string random_uuid_text() { return uuid_text(crypto::random_uuid(), "0123456789abcdef"); }

std::string hash_machine_id(std::string_view text) {
  std::string normal = unicode::to_lower(unicode::remove_white_space(text));
  return crypto::hex(crypto::sha256(normal));
}

std::string load_machine_id(const std::optional<std::filesystem::path>& data_dir, const HostUuidSource& host_uuid) {
  // An empty source function is skipped like a source that has no UUID.
  if (auto uuid = host_uuid ? host_uuid() : std::nullopt) {
    std::string text = host_uuid_text(*uuid);
    if (!unicode::trim(text).empty()) return hash_machine_id(text);
  }
  if (data_dir) {
    if (auto content = config::read_regular_file(*data_dir / "machine-id", max_machine_id_file_size)) {
      if (g_utf8_validate(content->data(), static_cast<gssize>(content->size()), nullptr)) {
        auto trimmed = unicode::trim(*content);
        // The stored id is returned as it stands, without hashing it again.
        if (!trimmed.empty()) return std::string(trimmed);
      }
    }
  }
  std::string id = hash_machine_id(random_uuid_text());
  if (data_dir) {
    std::error_code ec;
    // Errors are ignored here; if the folder is missing, replace_file fails too, and the next
    // start makes a new id.
    std::filesystem::create_directories(*data_dir, ec);
    (void)config::replace_file(*data_dir / "machine-id", id);  // a failure means a new id next start
  }
  logging::get(logging::machine_target)->warn("machine id: OS id unavailable, using a stored random id");
  return id;
}

}  // namespace halvi::machine
