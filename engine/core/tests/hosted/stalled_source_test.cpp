// A rescue whose source disk stops answering: a read of it that waits in the guest holds up no
// other request of the rescue (a listing, a status), from the same app or another connection.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "failing_disk_fs.hpp"

namespace engine::testing {
namespace {

class StalledSource : public RescueEngine {};

TEST_F(StalledSource, AListingOrStatusNeverWaitsBehindAReadOfTheStalledDisk) {
    SKIP_WITHOUT_RESCUES();
    const auto image = make_source("stalls", {{"docs/big.bin", std::string(2u << 20, 'b')}, {"top.txt", "top"}}, 24);
    vellumd::testing::FailingDiskFs disk(image.string());
    if (!disk.ok()) GTEST_SKIP() << "needs FUSE";
    start_engine();
    auto app = connect();
    ASSERT_TRUE(start_rescue(app, disk.file_path()).ok) << engine_log();
    ASSERT_TRUE(prepare_read_only(app, "r1"));
    const std::string target = "/run/kestrelvane/rescue/stalls";
    ASSERT_TRUE(mount_source_read_only(app, "r1", target).ok);
    const qvproto::TextMap listed_folder{{"path", target + "/docs"}};
    ASSERT_TRUE(ask_guest(app, "r1", qvproto::GuestOp::listDirectoryDetailed, listed_folder).ok);

    // A read of data never read before waits on the disk, in the guest, up to its 20 s.
    disk.stall_for_ms(std::numeric_limits<int>::max());
    auto reader = connect();
    Answer read;
    std::thread reading([&] {
        const std::string body = qvproto::encode_form(
            {{"length", "1048576"}, {"offset", "0"}, {"path", target + "/docs/big.bin"}, {"timeout_ms", "20000"}});
        read = ask(reader, guest_request("r1", static_cast<std::uint16_t>(qvproto::GuestOp::readFile), body, 1, 9001));
    });
    ASSERT_TRUE(wait_until([&] { return disk.reads_waiting() > 0; }, 10s));

    struct Call {
        const char* name;
        qvproto::GuestOp op;
        qvproto::TextMap form;
    };
    const std::vector<Call> calls = {
        {"listing of a folder read before", qvproto::GuestOp::listDirectoryDetailed, listed_folder},
        {"status", qvproto::GuestOp::status, {}},
        {"ping", qvproto::GuestOp::ping, {}},
    };
    for (const Call& call : calls) {
        const auto began = std::chrono::steady_clock::now();
        const Answer answer = ask_guest(app, "r1", call.op, call.form);
        const auto took = std::chrono::steady_clock::now() - began;
        EXPECT_TRUE(answer.ok) << call.name << ": " << answer.error;
        EXPECT_LT(took, 5s) << call.name << " waited "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }

    disk.stall_for_ms(0);
    reading.join();
    EXPECT_TRUE(read.ok) << read.error;
    EXPECT_TRUE(ask(app, app_request("stopRescue", {}, "r1")).ok);
    EXPECT_TRUE(no_vm_left());
}

}  // namespace
}  // namespace engine::testing
