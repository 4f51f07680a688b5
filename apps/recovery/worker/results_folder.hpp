// Where the results of a recovery go: the folder the user chose or the default on the local
// fixed volume with the most room, and the rule that it never lies on the disk being recovered.
// The functions here work on a given local disk list; the worker hands them the machine's.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/common/text/local_text.hpp"
#include "apps/recovery/worker/worker_state.hpp"
#include "qvproto/records.hpp"
#include "qvwin/disks/disk_enum.hpp"

namespace apps {

inline constexpr std::string_view kDefaultResultsFolderName = "Kestrelvane 恢复";

// "PhysicalDriveN" gives N.
std::optional<std::uint32_t> disk_number_of(std::string_view bsd_name);

// The largest-free volume off removable disks and off the source disk.
std::optional<ResultsFolder> default_results_folder(std::span<const qvwin::PhysicalDisk> disks,
                                                    std::optional<std::uint32_t> source_disk);
// `disks_under` are the physical disk numbers under the volume holding `path`.
ResultsFolder chosen_results_folder(std::span<const qvwin::PhysicalDisk> disks, std::string path,
                                    std::span<const std::uint32_t> disks_under);

// Free bytes of the file system that holds `path` (or its nearest existing parent); 0 when
// it cannot be read.
std::uint64_t folder_free_bytes(const std::string& path);

// The least room a scan that writes a result image needs: its file system and the first finds.
inline constexpr std::uint64_t kScanRoomFloor = 64ull << 20;
// Why a scan writing its results into a folder with `free_bytes` left cannot start, for a
// source of `source_bytes`; nothing when it fits or the room is unknown (0).
std::optional<LocalText> scan_room_refusal(std::uint64_t free_bytes, std::uint64_t source_bytes);

// Whether `path` lies on the source disk: by the disk numbers under its volume, or else by the
// mount paths of the source's volumes as the engine listed them.
bool folder_on_disk(std::string_view path, std::span<const std::uint32_t> disks_under,
                    std::optional<std::uint32_t> source_number,
                    const qvproto::DiskRecord* source);

// The mount path of the local volume named `volume_name`, without its trailing separator;
// "这块盘" when there is none.
std::string volume_letter_text(std::span<const qvwin::PhysicalDisk> disks,
                               std::string_view volume_name);

}  // namespace apps
