// The exported entry points of the stand-in `dokan2.dll`.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

#include "winhost/dokan/dokan_api.hpp"
#include "winhost/dokan/letter_fs.hpp"

#define DOKAN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
// DokanCreateFileSystem statuses.
constexpr int kDokanSuccess = 0;
constexpr int kDokanError = -1;
constexpr int kDokanVersionError = -7;

// A test setting: the time between a caller's choice of a free letter and its mount, which two
// engines choosing at once would otherwise share only now and then.
void test_pause_before_mount() {
    const char* text = std::getenv("KESTRELVANE_DOKAN_TEST_MOUNT_PAUSE_MS");
    if (text == nullptr) return;
    const long ms = std::strtol(text, nullptr, 10);
    if (ms > 0 && ms <= 10'000) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

DOKAN_EXPORT void DokanInit() { dokan::remove_dead_letters(); }

DOKAN_EXPORT int DokanCreateFileSystem(DOKAN_OPTIONS* options, DOKAN_OPERATIONS* operations,
                                       DOKAN_HANDLE* instance) {
    if (options == nullptr || operations == nullptr || instance == nullptr) return kDokanError;
    if (options->Version < 200) return kDokanVersionError;
    test_pause_before_mount();
    auto fs = std::make_unique<dokan::LetterFs>();
    fs->options = options;
    fs->operations = operations;
    int status = dokan::start_letter_fs(*fs);
    if (status != kDokanSuccess) return status;
    *instance = fs.release();
    return kDokanSuccess;
}

DOKAN_EXPORT void DokanCloseHandle(DOKAN_HANDLE instance) {
    std::unique_ptr<dokan::LetterFs> fs(static_cast<dokan::LetterFs*>(instance));
    if (fs) dokan::stop_letter_fs(*fs);
}

// Nothing here gives up on a slow operation, so there is no time-out to renew.
DOKAN_EXPORT DOKAN_BOOL DokanResetTimeout(std::uint32_t /*timeout_ms*/, DOKAN_FILE_INFO* /*info*/) { return 1; }
