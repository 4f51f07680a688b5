// Per-user registry values and the settings read from them; SMBIOS UUIDs; sparse files.
#include <gtest/gtest.h>

#include <fstream>

#include "apps/common/desktop/desktop_registry.hpp"
#include "apps/common/desktop/desktop_system.hpp"
#include "apps/common/desktop/settings.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"
#include "qvwin/registry/registry_store.hpp"
#include "qvwin/service/service_manager.hpp"

namespace apps {
namespace {

// Exercises the per-user registry helpers, the settings built on them, the SMBIOS UUID reader,
// sparse file creation and service start. The fixture holds a temporary host root, and the test
// framework builds a new fixture for each test, so values written by one test are not there in the
// next. Values mostly go in and out through the same helpers; where a case needs a type they do
// not write, the test uses the registry store directly. The SMBIOS test needs no root, since it
// feeds hand-built tables to the parser.
class Registry : public ::testing::Test {
  protected:
    qvwin::testing::TempHostRoot host;
};

TEST_F(Registry, ValuesOfTheUser) {
    EXPECT_EQ(reg_get_dword("Software\\Missing", "X"), std::nullopt);
    // Setting a value creates the missing key path. The largest number is used to show that it is
    // not mistaken for "no value".
    ASSERT_TRUE(reg_set_dword("Software\\New\\Key", "X", 0xFFFFFFFFu).has_value());
    EXPECT_EQ(reg_get_dword("Software\\New\\Key", "X"), 0xFFFFFFFFu);
    // The user's own hive, not the machine's.
    EXPECT_TRUE(std::filesystem::exists(host.path() / "registry" / "HKCU"));
    EXPECT_FALSE(std::filesystem::exists(host.path() / "registry" / "HKLM" / "software"));

    ASSERT_TRUE(reg_set_string("Software\\New\\Key", "T", "文本").has_value());
    // Key names are matched without regard to case, and the text survives as UTF-8.
    EXPECT_EQ(reg_get_string("Software\\new\\KEY", "T"), "文本");
    EXPECT_EQ(reg_get_string("Software\\New\\Key", "X"), std::nullopt);  // a number is no text
    EXPECT_EQ(reg_get_dword("Software\\New\\Key", "T"), std::nullopt);

    // 1023 bytes are the most that can be read back. One more is still written without an error,
    // but reading then gives nothing rather than a shortened text.
    std::string longest(1023, 'a');
    ASSERT_TRUE(reg_set_string("Software\\New\\Key", "L", longest).has_value());
    EXPECT_EQ(reg_get_string("Software\\New\\Key", "L"), longest);
    ASSERT_TRUE(reg_set_string("Software\\New\\Key", "L", longest + "a").has_value());
    EXPECT_EQ(reg_get_string("Software\\New\\Key", "L"), std::nullopt);

    auto store = qvwin::RegistryStore::hkcu();
    // The explicit length 4 keeps the terminating zero in the data. The value is a text of the
    // expandable type, which reg_get_string does not take.
    ASSERT_TRUE(
        store.set_value("Software\\New\\Key", {"E", qvwin::kRegExpandSz, std::string("%X%\0", 4)}));
    EXPECT_EQ(reg_get_string("Software\\New\\Key", "E"), std::nullopt);
}

TEST_F(Registry, SettingsDefaultsAndWrongTypes) {
    // On an empty registry only the update check is on, and the welcome page is still due.
    EXPECT_TRUE(check_updates_enabled());
    EXPECT_FALSE(beta_enabled());
    EXPECT_FALSE(telemetry_enabled());
    EXPECT_TRUE(welcome_needed());
    EXPECT_EQ(read_setting_text(kLanguageSetting), std::nullopt);

    // Any number other than zero counts as on, here 5.
    ASSERT_TRUE(reg_set_dword(kSettingsKey, kCheckUpdatesSetting, 5).has_value());
    EXPECT_TRUE(check_updates_enabled());
    save_setting_dword(kCheckUpdatesSetting, false);
    EXPECT_FALSE(check_updates_enabled());
    save_setting_dword(kBetaSetting, true);
    EXPECT_TRUE(beta_enabled());
    save_setting_dword(kBetaSetting, false);
    EXPECT_FALSE(beta_enabled());
    // The stored flag says that the page was shown, so its meaning is the reverse of
    // welcome_needed().
    save_setting_dword(kWelcomeShownSetting, false);
    EXPECT_TRUE(welcome_needed());
    save_setting_dword(kWelcomeShownSetting, true);
    EXPECT_FALSE(welcome_needed());
    // A text where a number belongs counts as missing.
    ASSERT_TRUE(reg_set_string(kSettingsKey, kTelemetrySetting, "1").has_value());
    EXPECT_FALSE(telemetry_enabled());
}

// Raw SMBIOS data: a BIOS structure, then System Information with the given UUID bytes.
std::vector<std::uint8_t> smbios(std::uint8_t major, std::uint8_t minor,
                                 const std::array<std::uint8_t, 16>& uuid) {
    std::vector<std::uint8_t> data = {0, 4, 0, 0, 'B', 'I', 'O', 'S', 0, 0};  // type 0, one string
    // The declared length 27 covers 4 header bytes, 4 more bytes, the 16 UUID bytes and the first
    // 3 bytes of the tail below. The last 2 zeros of the tail are the empty string list, which the
    // length does not count.
    std::vector<std::uint8_t> system = {1, 27, 1, 0, 1, 2, 3, 4};
    system.insert(system.end(), uuid.begin(), uuid.end());
    system.insert(system.end(), {6, 0, 0, 0, 0});
    data.insert(data.end(), system.begin(), system.end());
    data.insert(data.end(), {127, 4, 0, 0, 0, 0});
    std::vector<std::uint8_t> raw = {0, major, minor, 0};
    auto size = static_cast<std::uint32_t>(data.size());
    // The table length is stored lowest byte first. Here it is 10 + 29 + 6 = 45, so the bytes are
    // 45, 0, 0, 0.
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(size >> (8 * i)));
    raw.insert(raw.end(), data.begin(), data.end());
    return raw;
}

TEST(Smbios, SystemUuid) {
    std::array<std::uint8_t, 16> uuid = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
                                         0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
    // Up to version 2.5 the bytes are printed in order. From 2.6 on the first three groups are
    // little-endian, so 00 11 22 33 becomes 33221100, while the last two groups stay as they are.
    EXPECT_EQ(smbios_uuid_from_table(smbios(2, 5, uuid)), "00112233-4455-6677-8899-AABBCCDDEEFF");
    EXPECT_EQ(smbios_uuid_from_table(smbios(2, 6, uuid)), "33221100-5544-7766-8899-AABBCCDDEEFF");
    EXPECT_EQ(smbios_uuid_from_table(smbios(3, 0, uuid)), "33221100-5544-7766-8899-AABBCCDDEEFF");
    std::array<std::uint8_t, 16> ones;
    // A UUID of nothing but 0xFF bytes means that none is set, so there is no result.
    ones.fill(0xFF);
    EXPECT_EQ(smbios_uuid_from_table(smbios(3, 0, ones)), std::nullopt);
    std::array<std::uint8_t, 16> placeholder = {0x03, 0x00, 0x02, 0x00, 0x04, 0x00, 0x05, 0x00,
                                                0x00, 0x06, 0x00, 0x07, 0x00, 0x08, 0x00, 0x09};
    // A well-formed table can still carry a filler value. Read in order, this one would be
    // 03000200-0400-0500-0006-000700080009, and it is turned down.
    EXPECT_EQ(smbios_uuid_from_table(smbios(2, 4, placeholder)), std::nullopt);

    // Malformed tables: too short, a structure running past the end, a bad formatted length.
    std::vector<std::uint8_t> raw = smbios(3, 0, uuid);
    // 7 bytes are less than the 8-byte header. 20 bytes end 2 bytes into System Information,
    // although the header promises 45 bytes of table.
    EXPECT_EQ(smbios_uuid_from_table(std::span(raw).first(7)), std::nullopt);
    EXPECT_EQ(smbios_uuid_from_table(std::span(raw).first(20)), std::nullopt);
    // Byte 9 is the length of the BIOS structure, just after the 8-byte header and the type. A
    // length of 2 is less than the structure's own 4-byte header.
    raw[9] = 2;
    EXPECT_EQ(smbios_uuid_from_table(raw), std::nullopt);
    raw = smbios(3, 0, uuid);
    // 12 leaves the 10 bytes of the BIOS structure and only 2 of the next one.
    raw[4] = 12;  // the declared length cuts the table before System Information
    EXPECT_EQ(smbios_uuid_from_table(raw), std::nullopt);
}

TEST_F(Registry, SparseFileIsNewAndEmpty) {
    std::string path = (host.path() / "image.img").string();
    ASSERT_TRUE(create_sparse_file(path).has_value());
    EXPECT_EQ(std::filesystem::file_size(path), 0u);
    // The second attempt must refuse the existing file and leave its 4 bytes untouched, so an
    // image is not emptied by mistake.
    std::ofstream(path) << "data";
    auto again = create_sparse_file(path);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), 183u);  // ERROR_ALREADY_EXISTS
    EXPECT_EQ(std::filesystem::file_size(path), 4u);
}

TEST_F(Registry, EngineServiceStartAndProcess) {
    EXPECT_EQ(ensure_service_started("KvMissing").error(), qvwin::kErrorServiceDoesNotExist);
    EXPECT_EQ(running_service_pid("KvMissing"), std::nullopt);
    // A program that ends before it reports to the service manager never runs as the service.
    ASSERT_TRUE(qvwin::scm_create_service("KvQuits", "Quits", "/bin/true").has_value());
    // Registering a service does not start it, so there is no process yet.
    EXPECT_EQ(running_service_pid("KvQuits"), std::nullopt);
    EXPECT_EQ(ensure_service_started("KvQuits").error(), qvwin::kErrorProcessAborted);
    EXPECT_EQ(running_service_pid("KvQuits"), std::nullopt);
}

}  // namespace
}  // namespace apps
