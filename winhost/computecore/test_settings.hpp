// Settings with which tests make this service fail as a Windows host can:
//   KESTRELVANE_HCS_TEST_CREATE_HRESULT  every create fails with this HRESULT (e.g. 0x80370102,
//                                        the virtual machine platform is off)
//   KESTRELVANE_HCS_TEST_HIGHEST_SCHEMA  the newest document schema accepted (default "2.1";
//                                        "2.0" makes documents of schema 2.1 refused)
//   KESTRELVANE_HCS_TEST_HOLD_BEFORE_ANSWER  a test build's hosted VM launcher writes its pid into
//                                        this file once its guest runs and waits while the file
//                                        stays, before it answers the start (at most 60 s)
// A grant is refused for a path that does not exist.
#pragma once

#include <cstdint>
#include <optional>

namespace computecore {

std::optional<std::int32_t> forced_create_failure();
std::uint32_t highest_schema_minor();

}  // namespace computecore
