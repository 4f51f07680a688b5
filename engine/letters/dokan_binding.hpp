// The user-mode file-system library, bound by name once per process.
#pragma once

#include <expected>
#include <string>

#include "winhost/dokan/dokan_api.hpp"

namespace letters {

struct DokanApi {
    DokanCreateFileSystemFn create_file_system = nullptr;
    DokanCloseHandleFn close_handle = nullptr;
    DokanResetTimeoutFn reset_timeout = nullptr;  // may be absent
};

// Every call after the first returns the same result, a binding error included.
const std::expected<DokanApi, std::string>& load_dokan();
void reset_request_timeout(DOKAN_FILE_INFO* info);

}  // namespace letters
