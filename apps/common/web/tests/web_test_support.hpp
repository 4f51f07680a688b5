// Shared fixture of the web-service tests: a private simulated host (registry, local data,
// program data), a local HTTPS server the client trusts through the test seam, a throw-away
// release signing key, and calls made off the test's thread under a deadline.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apps/common/web/web_endpoints_for_tests.hpp"
#include "local_https_server.hpp"
#include "qvwin/base/tests/temp_host_root.hpp"

namespace apps::testing {

// A throw-away Ed25519 key pair for signing manifests.
class SigningKey {
public:
    SigningKey();
    ~SigningKey();
    SigningKey(const SigningKey&) = delete;
    SigningKey& operator=(const SigningKey&) = delete;
    // Standard base64 of the 32-byte public key.
    std::string public_key_base64() const;
    // Standard base64 of the 64-byte signature.
    std::string sign_base64(std::string_view message) const;

private:
    void* key_ = nullptr;
};

// Runs the call on a thread of its own, as the application's background threads do, and
// ends the test program when it hangs instead of letting the test wait forever.
template <typename Call>
auto off_ui_thread(Call call, std::chrono::seconds deadline = std::chrono::seconds(60)) {
    using Result = decltype(call());
    std::packaged_task<Result()> task(std::move(call));
    auto result = task.get_future();
    std::thread worker(std::move(task));
    if (result.wait_for(deadline) != std::future_status::ready) {
        ADD_FAILURE() << "a web call did not end within its deadline";
        std::abort();
    }
    worker.join();
    return result.get();
}

std::string read_text_file(const std::filesystem::path& path);
void write_text_file(const std::filesystem::path& path, std::string_view text);

class WebTest : public ::testing::Test {
protected:
    WebTest();
    ~WebTest() override;

    // The endpoints with the local server as service, update and download host.
    WebEndpoints test_endpoints() const;
    // The ways a request can fail before any usable answer: the test's authority not
    // trusted, the server reached by a name its certificate does not hold, a plain http
    // address, and an answer that never comes (the server must then be set to stall).
    enum class Transport { UnknownCa, WrongHostName, PlainHttp, TimeOut };
    void break_transport(Transport how);
    std::filesystem::path local_app_data() const { return host_.path() / "LocalAppData"; }
    std::filesystem::path app_log_path() const;
    // Sets HKLM values of the simulated host.
    void set_hklm_text(std::string_view key, std::string_view name, std::string_view text);

    qvwin::testing::TempHostRoot host_;
    std::unique_ptr<LocalHttpsServer> server_;
    SigningKey signing_key_;
};

}  // namespace apps::testing
