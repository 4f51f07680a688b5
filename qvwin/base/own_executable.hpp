// The running program's own executable file.
//
// Stand-in on this OS: /proc/self/exe.
#pragma once

#include <expected>
#include <filesystem>

#include "qvproto/byte_stream.hpp"

namespace qvwin {

std::expected<std::filesystem::path, qvproto::IoError> own_executable_path();

}  // namespace qvwin
