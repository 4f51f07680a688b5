// Guest replies the app reads: a listing body with its records and entries, and job log text
// (the progress line of a recovery, the hit and progress records of a partition search).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/text/display_format.hpp"
#include "qvproto/guest_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto records = apps::parse_guest_records(text);
    for (const apps::DirEntry& entry : apps::read_dir_entries(records, "/run/kestrelvane/rescue/vol")) {
        // A listed path never climbs out of the folder it was listed in.
        if (entry.path.find("/../") != std::string::npos || entry.path.ends_with("/..")) __builtin_trap();
        (void)apps::entry_mtime_seconds(entry);
    }
    (void)apps::collect_block_devices(records);
    (void)apps::read_job_log_lines(text);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        (void)qvproto::decode_form(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return 0;
}
