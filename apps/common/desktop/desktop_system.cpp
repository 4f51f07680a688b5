/*
 * Starts and looks up services, creates empty files, gives time zone offsets and finds the
 * machine's UUID. The UUID takes two steps: the firmware's entry point and table are joined into
 * one buffer behind an 8-byte header, then a parser that reads nothing but that buffer walks its
 * structures and formats the text. The parser can therefore be given bytes from elsewhere too. No
 * state is kept here between calls.
 */
#include "apps/common/desktop/desktop_system.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <limits>
#include <vector>

#include "qvproto/byte_order.hpp"
#include "qvwin/base/win_error.hpp"
#include "qvwin/service/service_manager.hpp"

namespace apps {

std::expected<void, std::uint32_t> ensure_service_started(std::string_view service) {
    auto started = qvwin::scm_start_service(service);
    // A service that already runs counts as success; other errors go back unchanged.
    if (!started && started.error() != qvwin::kErrorServiceAlreadyRunning) return started;
    return {};
}

std::optional<std::uint32_t> running_service_pid(std::string_view service) {
    auto status = qvwin::scm_query_status(service);
    if (!status || status->state != qvwin::kServiceRunning) return std::nullopt;
    auto process = qvwin::scm_service_process(service);
    // State and process are asked in two calls, and the service may end in between, so a missing
    // process gives none here too.
    if (!process || !*process || (*process)->pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>((*process)->pid);
}

std::expected<void, std::uint32_t> create_sparse_file(std::string_view path) {
    // O_EXCL makes the existence check and the creation one step, so of two callers at once only
    // one gets the file.
    int fd = ::open(std::string(path).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(qvwin::win_error_from_errno(errno));
    // Files here are sparse from the start: unwritten ranges take no space.
    ::close(fd);
    return {};
}

std::int64_t utc_offset_seconds_at(std::int64_t unix_seconds) {
    // Far instants are asked as the farthest the C library's calendar holds, so the zone's
    // rule still decides.
    constexpr std::int64_t kFarthest = std::int64_t{1} << 55;
    // 2^55 seconds are about 1.14 billion years, which still fits the int of tm_year.
    std::time_t t = static_cast<std::time_t>(std::clamp(unix_seconds, -kFarthest, kFarthest));
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) {
        std::time_t now = std::time(nullptr);
        if (::localtime_r(&now, &local) == nullptr) return 0;
    }
    return local.tm_gmtoff;
}

std::int64_t utc_offset_seconds() {
    return utc_offset_seconds_at(std::time(nullptr));
}

namespace {

std::vector<std::uint8_t> read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in),
                                     std::istreambuf_iterator<char>());
}

// The firmware table as Windows returns it: method, major, minor, revision, length, data.
std::vector<std::uint8_t> raw_smbios_table() {
    std::vector<std::uint8_t> entry = read_all("/sys/firmware/dmi/tables/smbios_entry_point");
    std::vector<std::uint8_t> table = read_all("/sys/firmware/dmi/tables/DMI");
    if (table.empty() || entry.size() < 8) return {};
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    // The "_SM3_" entry point holds its version one byte later than the older "_SM_" one.
    if (entry[0] == '_' && entry[1] == 'S' && entry[2] == 'M' && entry[3] == '3') {
        major = entry[7], minor = entry[8];
    } else {
        major = entry[6], minor = entry[7];
    }
    std::vector<std::uint8_t> raw = {0, major, minor, 0};
    auto length = static_cast<std::uint32_t>(table.size());
    // Lowest byte first, as smbios_uuid_from_table reads it: a table of 0x0123 bytes gives 23 01
    // 00 00.
    for (int i = 0; i < 4; ++i) raw.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    raw.insert(raw.end(), table.begin(), table.end());
    return raw;
}

}  // namespace

std::optional<std::string> smbios_uuid_from_table(std::span<const std::uint8_t> raw) {
    if (raw.size() < 8) return std::nullopt;
    std::uint8_t major = raw[1];
    std::uint8_t minor = raw[2];
    std::size_t declared = qvproto::le32(raw.data() + 4);
    std::span<const std::uint8_t> data = raw.subspan(8);
    // The shorter of the declared and the present length counts, so a header that claims too much
    // cannot lead past the buffer.
    data = data.first(std::min(declared, data.size()));
    if (data.size() < 4) return std::nullopt;

    std::size_t at = 0;
    std::span<const std::uint8_t> uuid;
    while (at + 4 <= data.size()) {
        std::uint8_t type = data[at];
        std::size_t formatted = data[at + 1];
        // The length byte counts the structure's own 4-byte header, so less than 4 is malformed.
        if (formatted < 4 || at + formatted > data.size()) return std::nullopt;
        // Type 1 is System Information, with the UUID at offsets 8 to 23. A shorter structure, as
        // early versions have it, is passed over and the walk goes on.
        if (type == 1 && formatted > 24) {
            uuid = data.subspan(at + 8, 16);
            break;
        }
        // Type 127 marks the end of the table.
        if (type == 127) return std::nullopt;
        // The string set ends with two zero bytes.
        std::size_t s = at + formatted;
        while (s + 1 < data.size() && !(data[s] == 0 && data[s + 1] == 0)) ++s;
        // Without the two zeros the start of the next structure is unknown.
        if (s + 1 >= data.size()) return std::nullopt;
        // A 27-byte formatted part at 0 without strings has its zeros at 27 and 28, so the next
        // structure starts at 29.
        at = s + 2;
    }
    if (uuid.empty()) return std::nullopt;
    bool all_same = true;
    // All 0x00 or all 0xFF stands for a UUID that is absent or not set; any other single repeated
    // byte is refused with them.
    for (std::uint8_t b : uuid) all_same = all_same && b == uuid[0];
    if (all_same) return std::nullopt;

    // From version 2.6 on the first three groups are stored lowest byte first; for older tables
    // the bytes are taken as they stand.
    bool little_endian_fields = (major == 2 && minor > 5) || major > 2;
    static constexpr std::size_t kGroups[] = {4, 2, 2, 2, 6};
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    std::size_t offset = 0;
    for (std::size_t g = 0; g < 5; ++g) {
        if (g > 0) text.push_back('-');
        for (std::size_t k = 0; k < kGroups[g]; ++k) {
            // When swapped, group 0 takes bytes 3, 2, 1, 0 and group 1, at offset 4, takes 5, 4;
            // the last two groups keep the stored order.
            std::size_t index = offset + (little_endian_fields && g < 3 ? kGroups[g] - 1 - k : k);
            text.push_back(kHex[uuid[index] >> 4]);
            text.push_back(kHex[uuid[index] & 0xF]);
        }
        offset += kGroups[g];
    }
    // Both texts are the same sixteen bytes, 00 02 00 03 00 04 and so on, in the two byte orders,
    // so the pattern is refused whichever version the table declares.
    if (text == "03000200-0400-0500-0006-000700080009" ||
        text == "00020003-0004-0005-0006-000700080009")
        return std::nullopt;
    return text;
}

std::optional<std::string> smbios_system_uuid() {
    std::vector<std::uint8_t> raw = raw_smbios_table();
    return smbios_uuid_from_table(raw);
}

}  // namespace apps
