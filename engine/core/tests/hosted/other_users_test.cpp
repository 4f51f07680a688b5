// What one ordinary user can do to another's drives on the real road: the disk engine with its
// shared hosted VM, and a second OS user (nobody and its neighbours) with connections of its own.
#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "engine/core/tests/hosted/rescue_engine.hpp"
#include "qvproto/engine_messages.hpp"

namespace engine::testing {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

const AppIdentity kSharingApp{"com.kestrelvane.disks", "Disks", "disk"};
constexpr uid_t kFirstUser = 65534;
constexpr uid_t kSecondUser = 65533;
constexpr uid_t kThirdUser = 65532;

std::string id_of_drive(const Answer& a) {
    const auto* record = qvproto::object_get(a.value, "drive");
    return record != nullptr ? qvproto::get_text_or_empty(*record, "id") : std::string();
}

class OtherUsers : public RescueEngine {
protected:
    OtherUsers() : RescueEngine(false) {}

    Answer open_drive(qvwin::PipeConnection& conn, const fs::path& path) {
        return ask(conn, app_request("openDrive", kSharingApp, path.string()));
    }
    Answer probe(qvwin::PipeConnection& conn, const std::string& drive) {
        return ask(conn, guest_request(drive, static_cast<std::uint16_t>(qvproto::GuestOp::probeStorage), "", 0,
                                       ++request_id_, kSharingApp));
    }
    // An image of `name` (its label) in `folder`, readable by every user.
    fs::path image_in(const fs::path& folder, const std::string& name) {
        const fs::path made = make_source(name, {{"a.txt", name}}, 8);
        fs::create_directories(folder);
        const fs::path image = folder / made.filename();
        fs::rename(made, image);
        fs::permissions(image, fs::perms(0644));
        return image;
    }

    std::uint32_t request_id_ = 100;
};

// A user sees only its own drives in a probe of the shared VM, learns no drive id of a disk it
// may not open, and holds no more drive slots than leave one for another user and one for root;
// a user holding none while others hold the rest waits for a free slot.
TEST_F(OtherUsers, AUserLearnsNothingOfOthersDrivesAndLeavesThemSlots) {
    SKIP_WITHOUT_RESCUES();
    fs::permissions(host_.path(), fs::perms(0755));
    const fs::path closed = host_.path() / "root-only";
    const fs::path open = host_.path() / "shared";
    const fs::path roots = image_in(closed, "rootdisk");
    const fs::path free_in_closed = image_in(closed, "spare");
    std::vector<fs::path> mine;
    for (int i = 1; i <= 7; ++i) mine.push_back(image_in(open, fmt::format("mine{}", i)));
    const fs::path neighbours = image_in(open, "neighbour");
    const fs::path thirds = image_in(open, "third");
    fs::permissions(closed, fs::perms(0700));
    start_engine();

    auto root_app = connect();
    auto root_drive = open_drive(root_app, roots);
    ASSERT_TRUE(root_drive.ok) << root_drive.error << "\n" << engine_log();

    // Another user's disk in a folder closed to this user: the same refusal as for any file there.
    auto user = connect_as(kFirstUser, pipe());
    auto refused_free = open_drive(user, free_in_closed);
    auto refused_held = open_drive(user, roots);
    EXPECT_FALSE(refused_held.ok);
    EXPECT_EQ(refused_held.code, refused_free.code);
    EXPECT_EQ(refused_held.field("drive"), "") << refused_held.error;
    EXPECT_EQ(refused_held.error.find("rootdisk") == std::string::npos && refused_held.error.find("Disks") == std::string::npos,
              true)
        << refused_held.error;

    std::vector<std::string> user_drives;
    for (const auto& image : mine) {
        auto opened = open_drive(user, image);
        if (!opened.ok) {
            EXPECT_EQ(opened.code, status_number(StatusCode::LimitReached)) << opened.error;
            break;
        }
        user_drives.push_back(id_of_drive(opened));
    }
    EXPECT_EQ(user_drives.size(), 6u) << "one for a newcomer is kept; root's drive is the one kept for root";
    auto neighbour = connect_as(kSecondUser, pipe());
    auto neighbour_drive = open_drive(neighbour, neighbours);
    EXPECT_TRUE(neighbour_drive.ok) << neighbour_drive.error;
    ASSERT_FALSE(user_drives.empty());
    // Every slot is held (the newcomer's went to the neighbour): a user holding none is refused,
    // and gets the next free one.
    auto third = connect_as(kThirdUser, pipe());
    auto waiting = open_drive(third, thirds);
    EXPECT_EQ(waiting.code, status_number(StatusCode::LimitReached)) << waiting.error;
    EXPECT_TRUE(waiting.error.starts_with("At most 8 drives can be served at once")) << waiting.error;
    EXPECT_TRUE(ask(user, app_request("closeDrive", kSharingApp, user_drives.back())).ok);
    user_drives.pop_back();
    auto third_drive = open_drive(third, thirds);
    EXPECT_TRUE(third_drive.ok) << third_drive.error;

    auto probed = probe(user, user_drives.front());
    ASSERT_TRUE(probed.ok) << probed.error;
    const std::string records = probed.guest_body();
    EXPECT_NE(records.find("mine1"), std::string::npos) << records;
    for (const char* foreign : {"rootdisk", "neighbour"}) EXPECT_EQ(records.find(foreign), std::string::npos) << records;
    EXPECT_NE(records.find(fmt::format("block_count={}", user_drives.size())), std::string::npos) << records << engine_log();
    // Root's own probe still shows every drive.
    auto root_probe = probe(root_app, id_of_drive(root_drive));
    EXPECT_NE(root_probe.guest_body().find("rootdisk"), std::string::npos);
}

// Another user's copy of the mount namespace holds the letter's mount; closing the drive cuts
// the letter's connection and does not wait for that namespace to end.
TEST_F(OtherUsers, AnotherUsersNamespaceHoldsNoCloseUp) {
    SKIP_WITHOUT_RESCUES();
    fs::permissions(host_.path(), fs::perms(0755));
    const fs::path image = image_in(host_.path() / "shared", "lettered");
    start_engine();
    auto app = connect();
    auto opened = open_drive(app, image);
    ASSERT_TRUE(opened.ok) << opened.error << "\n" << engine_log();
    const fs::path letter = host_.path() / "drives" / "D";
    ASSERT_TRUE(wait_until([&] { return fs::exists(letter / "a.txt"); })) << engine_log();

    const std::string own_namespace = fs::read_symlink("/proc/self/ns/mnt").string();
    pid_t holder = ::fork();
    if (holder == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kFirstUser) != 0 || ::setuid(kFirstUser) != 0) ::_exit(2);
        ::execlp("unshare", "unshare", "-Urm", "sleep", "40", static_cast<char*>(nullptr));
        ::_exit(3);
    }
    ASSERT_GT(holder, 0);
    const bool copied = wait_until([&] {
        std::error_code ec;
        const auto space = fs::read_symlink(fmt::format("/proc/{}/ns/mnt", holder), ec).string();
        return !ec && space != own_namespace && file_text(fmt::format("/proc/{}/comm", holder)) == "sleep\n";
    });
    if (!copied) {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        GTEST_SKIP() << "an ordinary user cannot make a mount namespace here";
    }

    const auto start = std::chrono::steady_clock::now();
    auto closed = ask(app, app_request("closeDrive", kSharingApp, id_of_drive(opened)));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    std::printf("closeDrive with another user's mount namespace open: %lld ms\n", static_cast<long long>(took.count()));
    EXPECT_TRUE(closed.ok) << closed.error;
    EXPECT_LT(took, 10s) << engine_log();
    // The engine answers at once afterwards too.
    EXPECT_TRUE(ask(app, app_request("listDrives", kSharingApp)).ok);
}

}  // namespace
}  // namespace engine::testing
