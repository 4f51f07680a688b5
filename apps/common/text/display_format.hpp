// The texts that show sizes, times and disks, in the current language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "qvproto/records.hpp"

namespace apps {

std::string format_size(std::uint64_t bytes);
std::string format_duration(std::uint64_t seconds);
std::string format_remaining(std::uint64_t seconds);

std::string disk_kind_text(const qvproto::DiskRecord& disk);
std::string filesystem_display_name(std::string_view type);
std::string disk_display_name(const qvproto::DiskRecord& disk);
std::string volume_caption(const qvproto::DiskRecord& disk);

// The values of the last "[progress]" line of a job log.
struct JobProgress {
    std::uint64_t read = 0;
    std::uint64_t total = 0;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    bool operator==(const JobProgress&) const = default;
};
std::optional<JobProgress> read_job_log_lines(std::string_view log);

}  // namespace apps
