// The machine id: a SHA-256 of the host hardware UUID, or a stored random id.
#pragma once
#ifndef HALVI_LAYER_APP
#error "app/ headers are for the app layer and those above it, included by name"
#endif

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvi::machine {

using HostUuid = std::array<std::uint8_t, 16>;
using HostUuidSource = std::function<std::optional<HostUuid>()>;

// The DMI product UUID (/sys/class/dmi/id/product_uuid); none when it
// cannot be read (it is readable by root only on most systems).
std::optional<HostUuid> read_dmi_product_uuid(const std::filesystem::path& path = "/sys/class/dmi/id/product_uuid");
// Parses the 36-character hyphenated form (either case) into 16 bytes.
std::optional<HostUuid> parse_uuid_text(std::string_view text);
// 8-4-4-4-12 upper-case hexadecimal text of the 16 bytes in stored order.
std::string host_uuid_text(const HostUuid& uuid);
// A new version-4 random UUID, lower-case hyphenated.
std::string random_uuid_text();

// SHA-256 of the text with all White_Space removed and lower-cased.
std::string hash_machine_id(std::string_view text);

// A "machine-id" file larger than this is not an id.
inline constexpr std::size_t max_machine_id_file_size = 4096;

// The id of this computer; never fails. `data_dir` is the per-user folder
// that holds "machine-id" (none when it cannot be resolved).
std::string load_machine_id(
    const std::optional<std::filesystem::path>& data_dir,
    const HostUuidSource& host_uuid = [] { return read_dmi_product_uuid(); });

}  // namespace halvi::machine
