// Where the worker mounts a guest device, the options of a single-attempt mount, and where an
// entry of an open volume lies on the drive that shows it. Device and entry paths come from the
// guest and are untrusted: a path with "." or ".." pieces is refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace apps {

inline constexpr std::string_view kRescueMountRoot = "/run/kestrelvane/rescue/";

// /dev/nbd0p1 gives /run/kestrelvane/rescue/nbd0p1, /dev/mapper/vg-data .../mapper_vg-data.
std::optional<std::string> mount_target_of(std::string_view device);

// The mount options of the one-attempt mount, by the exact file-system type.
std::string plain_mount_options(std::string_view fs_type);

// The entry's path below the mount target (all of its pieces when it lies elsewhere), put under
// the drive path with the drive path's own separator: E:\ and .../nbd0p1/photos/a.jpg give
// E:\photos\a.jpg.
std::optional<std::string> entry_drive_path(std::string_view drive, std::string_view path,
                                            std::string_view target);

}  // namespace apps
