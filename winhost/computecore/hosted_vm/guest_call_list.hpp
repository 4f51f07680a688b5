// What the hosted guest's programs call, as seen running them (guest_call_list.cpp says how the
// lists were made): the seccomp filter lets only these system calls, ioctl requests and mount
// types through (raised_rights.hpp); any other call is refused, and the launcher says which
// ("hosted guest: refused system call <name> (<number>)"), so a road that needs a new one fails
// with its name.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace hosted_vm {

std::span<const long> guest_system_calls();
std::span<const std::uint32_t> guest_ioctls();
bool guest_system_call_listed(long number);
bool guest_ioctl_listed(std::uint32_t request);
bool guest_mount_type_listed(std::string_view type);

// The x86-64 name of a system call's number; "unknown" for a number the kernel's headers here
// do not name.
std::string_view system_call_name(long number);

}  // namespace hosted_vm
