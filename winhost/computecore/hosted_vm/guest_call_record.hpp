// A test build's way to make the lists of guest_call_list.hpp by watching the guest: with
// KESTRELVANE_HOSTED_GUEST_CALL_LOG naming a file, the launcher lets each call that is not on
// the lists through after writing it there ("call <number> <name>", "ioctl 0x<request>",
// "mount <type>"), once per file, and lets through what the file already holds without asking
// (tools/hosted-guest-calls runs the suite so and prints the lists). Other builds, and a test
// build without the variable, watch nothing.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace hosted_vm {

// Read once by the launcher before the guest starts.
void load_guest_call_record();
bool recording_guest_calls();
// What the file held at the start: let through with no question.
const std::vector<long>& recorded_system_calls();
const std::vector<std::uint32_t>& recorded_ioctls();

void record_system_call(long number);
void record_ioctl(std::uint32_t request);
void record_mount_type(std::string_view type);

}  // namespace hosted_vm
