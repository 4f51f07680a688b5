/*
 * Reads the kernel's link to the running program and returns a failure as an error made from its
 * errno value.
 */
#include "qvwin/base/own_executable.hpp"

#include "qvwin/base/win_error.hpp"

namespace qvwin {

std::expected<std::filesystem::path, qvproto::IoError> own_executable_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(os_error_from_errno(ec.value()));
    return exe;
}

}  // namespace qvwin
