/*
 * Tests how a machine id is chosen. A host UUID, when the source returns one, is hashed into a
 * 64-digit lower-case hex id and beats any stored file, which it leaves unchanged. Without one,
 * load_machine_id reads the data folder's machine-id file, or writes a fresh random id there and
 * logs one warning. A stored id is trimmed and taken as is up to max_machine_id_file_size, while
 * blank, oversized or odd files are treated as missing.
 */
#include <gtest/gtest.h>

#include <regex>

#include "machine.hpp"
#include "sandbox.hpp"

using namespace halvi;
using halvi::testing::LogCapture;
using halvi::testing::make_odd_file;
using halvi::testing::odd_file_name;
using halvi::testing::odd_files;
using halvi::testing::OddFile;
using halvi::testing::Sandbox;

namespace {
// A UUID source that always reports none, forcing the stored-id path.
const machine::HostUuidSource no_uuid = [] { return std::optional<machine::HostUuid>(); };
const char* warning = "machine id: OS id unavailable, using a stored random id";
const char* target = "halvi_desktop_lib::machine";
// Matches exactly 64 lower-case hex digits, the shape of every hashed or random id these tests
// expect.
bool is_id(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{64}")); }
}  // namespace

TEST(MachineId, HashIgnoresCaseAndWhiteSpace) {
  // SHA-256 of "ab-cd".
  const std::string digest = machine::hash_machine_id("ab-cd");
  EXPECT_TRUE(is_id(digest));
  // Upper case, ASCII white space and the Unicode space and separator characters in these inputs
  // are folded or dropped before hashing, so each gives the digest of "ab-cd".
  for (const char* t : {"AB-CD", " ab -\tcd\n", "a\u00A0b-c\u3000d", "A\u2028B-CD"})
    EXPECT_EQ(machine::hash_machine_id(t), digest) << t;
  // Even empty input yields a full 64-digit digest.
  EXPECT_EQ(machine::hash_machine_id(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(MachineId, FromHostUuid) {
  Sandbox box;
  auto uuid = machine::parse_uuid_text("4c4c4544-0042-3510-8052-b4c04f4d4a31\n");
  ASSERT_TRUE(uuid);
  // The text form is upper case, while the id below hashes the lower-case input; since hashing
  // ignores case, both agree.
  EXPECT_EQ(machine::host_uuid_text(*uuid), "4C4C4544-0042-3510-8052-B4C04F4D4A31");
  Sandbox::write_file(*box.folders().data / "machine-id", "other");
  std::string id = machine::load_machine_id(box.folders().data, [&] { return uuid; });
  EXPECT_EQ(id, machine::hash_machine_id("4c4c4544-0042-3510-8052-b4c04f4d4a31"));
  EXPECT_EQ(Sandbox::read_file(*box.folders().data / "machine-id"), "other");  // untouched
}

TEST(MachineId, UuidTextParsing) {
  EXPECT_FALSE(machine::parse_uuid_text(""));
  // One digit short, a wrong separator and a non-hex digit are each rejected.
  EXPECT_FALSE(machine::parse_uuid_text("4c4c4544-0042-3510-8052-b4c04f4d4a3"));
  EXPECT_FALSE(machine::parse_uuid_text("4c4c4544x0042-3510-8052-b4c04f4d4a31"));
  EXPECT_FALSE(machine::parse_uuid_text("4c4c4544-0042-3510-8052-b4c04f4d4a3g"));
  EXPECT_FALSE(machine::read_dmi_product_uuid("/nonexistent/product_uuid"));
}

TEST(MachineId, RandomIdStoredAndReadBack) {
  Sandbox box;
  auto dir = box.folders().data;
  LogCapture log;
  std::string first = machine::load_machine_id(dir, no_uuid);
  EXPECT_TRUE(is_id(first));
  EXPECT_EQ(Sandbox::read_file(*dir / "machine-id"), first);  // no line break
  EXPECT_EQ(log.count(target, spdlog::level::warn, warning), 1u);
  std::string second = machine::load_machine_id(dir, no_uuid);
  EXPECT_EQ(second, first);
  // The second call finds the stored file, so no further warning is logged.
  EXPECT_EQ(log.count(target, spdlog::level::warn, warning), 1u);
}

TEST(MachineId, FileContentTakenAsIs) {
  Sandbox box;
  auto dir = box.folders().data;
  Sandbox::write_file(*dir / "machine-id", "  ABC\n");
  LogCapture log;
  // Surrounding white space is trimmed but case is kept, and nothing is logged because a stored id
  // was found.
  EXPECT_EQ(machine::load_machine_id(dir, no_uuid), "ABC");
  EXPECT_EQ(log.lines().size(), 0u);
}

TEST(MachineId, BlankFileReplaced) {
  Sandbox box;
  auto dir = box.folders().data;
  Sandbox::write_file(*dir / "machine-id", " \t\n");
  LogCapture log;
  std::string id = machine::load_machine_id(dir, no_uuid);
  EXPECT_TRUE(is_id(id));
  EXPECT_EQ(Sandbox::read_file(*dir / "machine-id"), id);
  EXPECT_EQ(log.count(target, spdlog::level::warn, warning), 1u);
}

TEST(MachineId, OddFilesCountAsMissing) {
  for (OddFile kind : odd_files) {
    SCOPED_TRACE(odd_file_name(kind));
    Sandbox box;
    auto dir = box.folders().data;
    const auto path = *dir / "machine-id";
    const auto elsewhere = box.root() / "secret";
    Sandbox::write_file(elsewhere, "not-for-the-launch-address");
    make_odd_file(path, kind, elsewhere);
    LogCapture log;
    std::string id = machine::load_machine_id(dir, no_uuid);
    EXPECT_TRUE(is_id(id)) << id;
    EXPECT_EQ(log.count(target, spdlog::level::warn, warning), 1u);
    EXPECT_EQ(Sandbox::read_file(elsewhere), "not-for-the-launch-address");
    // The new id takes the odd file's place, except where a folder stands.
    if (kind == OddFile::Directory) {
      EXPECT_TRUE(std::filesystem::is_directory(path));
    } else {
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular);
      EXPECT_EQ(Sandbox::read_file(path), id);
    }
  }
}

TEST(MachineId, FilesPastTheSizeLimitAreNotIds) {
  Sandbox box;
  auto dir = box.folders().data;
  const std::string at_limit(machine::max_machine_id_file_size, 'a');
  Sandbox::write_file(*dir / "machine-id", at_limit);
  // A file exactly at the size limit is still taken as the id; one byte more makes it count as
  // missing.
  EXPECT_EQ(machine::load_machine_id(dir, no_uuid), at_limit);
  Sandbox::write_file(*dir / "machine-id", at_limit + "a");
  LogCapture log;
  std::string id = machine::load_machine_id(dir, no_uuid);
  EXPECT_TRUE(is_id(id)) << id.size();
  EXPECT_EQ(log.count(target, spdlog::level::warn, warning), 1u);
}

TEST(MachineId, NoFolderStillGivesAnId) {
  LogCapture log;
  // With no data folder there is nowhere to store, yet an id still comes back, with the warning.
  EXPECT_TRUE(is_id(machine::load_machine_id(std::nullopt, no_uuid)));
  EXPECT_EQ(log.count(target, spdlog::level::warn, warning), 1u);
}

TEST(MachineId, RandomUuidIsVersion4) {
  std::string u = machine::random_uuid_text();
  // Version digit 4 opens the third group and the fourth group opens with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(u, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << u;
}
