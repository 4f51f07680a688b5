// Names a request may give to exports: the legacy export target and the names of links to a mount.
#pragma once

namespace vellumd {

inline constexpr const char* kRescueTargetPrefix = "/run/kestrelvane/rescue/";
inline constexpr const char* kLegacyExportTarget = "/export";

// 1 to 200 bytes, not "." or "..", no control byte, DEL or "/".
bool valid_export_name(const char* name);
// "/export", or the rescue folder followed by a valid export name.
bool allowed_export_target(const char* path);

}  // namespace vellumd
