// Why a failure happened, as data: the `reason` pair of a guest error reply and the `reason`
// field of an engine reply. Callers tell failures apart by these codes, never by the words of a
// message, which may be reworded or translated. A peer that knows no reason ignores the field.
#pragma once

#include <string_view>

namespace qvproto::reason {

inline constexpr std::string_view kField = "reason";

// Set by the guest agent on an error reply.
inline constexpr std::string_view kJobRunning = "jobRunning";            // a job of the session still runs
inline constexpr std::string_view kDeviceReleasing = "deviceReleasing";  // the NBD device is not free yet
inline constexpr std::string_view kNoFileSystem = "noFileSystem";        // nothing on the device mounts
inline constexpr std::string_view kEncrypted = "encrypted";              // the volume must be unlocked first
// An exclusive create or move found its name taken (beside errno 17).
inline constexpr std::string_view kItemExists = "itemExists";
// Set by the guest when a served disk never came up, and by the engine for a source disk that
// does not answer reads.
inline constexpr std::string_view kDiskNoAnswer = "diskNoAnswer";

// Set by the engine on a failed reply.
inline constexpr std::string_view kStillReleasing = "stillReleasing";  // the disk's last close hangs
// Beside kStillReleasing on a refused rescue: the source that is still being released.
inline constexpr std::string_view kSourceField = "source";
inline constexpr std::string_view kNotReady = "notReady";              // Windows error 21 on the disk
inline constexpr std::string_view kVolumeInUse = "volumeInUse";
// Beside kVolumeInUse: the volume Windows keeps in use.
inline constexpr std::string_view kVolumeField = "volume";
inline constexpr std::string_view kWorkspaceOnSource = "workspaceOnSource";
inline constexpr std::string_view kWorkspaceNoRights = "workspaceNoRights";
inline constexpr std::string_view kWorkspaceNotShareable = "workspaceNotShareable";
inline constexpr std::string_view kVmpOff = "vmpOff";        // the virtual machine platform is off
inline constexpr std::string_view kVmpReboot = "vmpReboot";  // it is on, after the next restart
inline constexpr std::string_view kVirtOff = "virtOff";      // virtualization does not run
inline constexpr std::string_view kFilesOpen = "filesOpen";
inline constexpr std::string_view kFilesInUse = "filesInUse";
inline constexpr std::string_view kRescueSlotsTaken = "rescueSlotsTaken";  // no rescue slot free for this user

}  // namespace qvproto::reason
