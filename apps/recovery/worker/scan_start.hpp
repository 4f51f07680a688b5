// The start of a scan: recover deleted files, deep scan or find lost partitions on the chosen
// source, or hand the source to the read-only volume list.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/text/local_text.hpp"
#include "qvproto/records.hpp"

namespace apps {

// The methods of Start as the window sends them; the last is the read-only opening, no scan.
enum ScanMethod : int { kRecoverDeleted = 0, kDeepScan = 1, kFindPartitions = 2, kOpenReadOnly = 3 };

// "undelete", "carve" or "partitions"; any method other than 0, 1 and 3 finds partitions.
std::string_view scan_mode_of(int method);

// The text the user sees when the engine refuses the rescue, for every reason but a volume
// that Windows keeps in use.
LocalText rescue_refusal_text(std::string_view reason, std::string_view message, std::string_view disk_name);

// Both folders made canonical first (links and "..").
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);
// The current rescue serves exactly the chosen source and shares this results folder.
bool same_rescue(const std::optional<qvproto::RescueRecord>& rescue, std::string_view source,
                 const std::filesystem::path& results_folder);

// The disk's display name, else the image file's name, else "磁盘镜像".
std::string source_label(const std::optional<std::string>& display_name, std::string_view source);
// The disk's size, else the image file's length; 0 when neither is known.
std::uint64_t source_size(const qvproto::DiskRecord* disk, std::string_view source);

// The fields of the job's startJob request.
GuestFields scan_job_fields(std::string_view mode, std::string_view device,
                            std::string_view guest_image, std::string_view types,
                            std::uint64_t source_bytes);

// The scan page's title and detail line at start. The space note is added to the detail when
// the results disk has less room than the source holds.
std::string scan_status_text(std::string_view mode, std::string_view label);
std::string scan_detail_text(std::string_view mode, const std::array<bool, 5>& categories,
                             std::string_view label, std::string_view results_folder,
                             std::optional<std::uint64_t> free_bytes, std::uint64_t source_bytes);

}  // namespace apps
