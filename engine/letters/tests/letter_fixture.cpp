/*
 * Builds a temporary ext4 volume image, attaches it to a loop device, starts a guest agent over it
 * and has the agent mount the volume, so a test can set what a letter shows against what the guest
 * holds. The constructor takes these steps in order and stops at the first checked one that fails,
 * leaving ok_ false; the destructor undoes them from the drives down to the temporary folder. The
 * guest helpers reach the agent on connections of their own, past the letter, so they see the
 * guest's bytes and not the letter's view.
 */
#include "letter_fixture.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "qvproto/guest_frame.hpp"
#include "qvwin/base/security_descriptor.hpp"
#include "storage_fixtures.hpp"

namespace letters::testing {

using vellumd::testing::run_shell;

LetterFixture::LetterFixture(bool read_only, const std::string& content, int size_mib) : read_only_(read_only) {
    skip_ = vellumd::testing::agent_skip_reason();
    // With a reason to skip, nothing is made: the paths stay empty and the pointers null, which is
    // what the destructor tests before it unmounts or deletes.
    if (!skip_.empty()) return;
    dir_ = vellumd::testing::make_temp_dir("letter");
    host_ = dir_ + "/host";
    ::mkdir(host_.c_str(), 0755);
    ::chmod(dir_.c_str(), 0755);
    ::mkdir(user_dir().c_str(), 0755);
    if (::chown(user_dir().c_str(), kAppUid, kAppUid) != 0) return;
    // drive_dir() looks for drives under this same root, so it has to be set before a letter is
    // mounted.
    setenv("KESTRELVANE_HOST_ROOT", host_.c_str(), 1);
    setenv("KESTRELVANE_WINHOST_LIB_DIR", KV_DOKAN_DIR, 1);
    // Without content a fresh empty folder is used, so the image is made from a folder either way.
    std::string files = content.empty() ? dir_ + "/empty" : content;
    ::mkdir(files.c_str(), 0755);
    std::string image = dir_ + "/volume.img";
    if (!vellumd::testing::make_volume_image(image, "ext4", size_mib, "letters", files)) return;
    loop_ = std::make_unique<vellumd::testing::TestLoop>(image);
    if (!loop_->ok()) return;
    fakes_ = vellumd::testing::make_fake_bin(vellumd::testing::storage_fakes());
    agent_ = std::make_unique<vellumd::testing::AgentProcess>(vellumd::testing::agent_with(fakes_, {loop_->path()}));
    auto mounted = guest(qvproto::GuestOp::mountExport,
                         {{"access", read_only ? "ro" : "rw"}, {"device", loop_->path()}, {"session", kSession}});
    ok_ = mounted.status == 0;
}

LetterFixture::~LetterFixture() {
    if (!host_.empty()) {
        // Drives go first, while the agent can still answer. Both commands detach lazily, so a
        // file that a test still holds open does not stop the clean-up; umount is tried when
        // fusermount3 fails.
        for (char c = 'D'; c <= 'Z'; ++c) {
            std::string dir = drive_dir(std::string(1, c));
            if (is_mounted(dir)) run_shell("fusermount3 -u -z '" + dir + "' 2>/dev/null || umount -l '" + dir + "'");
        }
    }
    // The agent has the loop device mounted, so it ends before the device is let go.
    agent_.reset();
    loop_.reset();
    if (!fakes_.empty()) run_shell("rm -rf '" + fakes_ + "'");
    if (!dir_.empty()) run_shell("rm -rf '" + dir_ + "'");
}

GuestConnector LetterFixture::connector() {
    std::string socket = agent_->socket_path();
    // The pointer does not keep the agent alive: a letter using this connector must go before the
    // fixture does.
    auto* agent = agent_.get();
    return std::make_shared<const std::function<std::expected<engine::GuestConnection, std::string>()>>(
        [agent]() -> std::expected<engine::GuestConnection, std::string> {
            int fd = agent->try_connect();
            if (fd < 0) return std::unexpected(std::string("the guest agent does not answer"));
            return engine::GuestConnection(qvwin::HvSocket(fd));
        });
}

std::unique_ptr<LetterMount> LetterFixture::mount(LetterSpec spec, GuestConnector through) {
    // Only empty settings are filled in, so a test can pass its own session, root, type, label or
    // owner.
    if (spec.session.empty()) spec.session = kSession;
    if (spec.root.empty()) spec.root = kVolumeRoot;
    if (spec.fs_type.empty()) spec.fs_type = "ext4";
    if (spec.label.empty()) spec.label = "letters";
    // Either side can make the letter read-only; a spec cannot make it writable again on a
    // read-only fixture.
    spec.read_only = spec.read_only || read_only_;
    spec.write_limit = 1048576;
    if (spec.owner_sid.empty()) spec.owner_sid = qvwin::user_sid(kAppUid);
    auto mounted = mount_letter(std::move(spec), through ? std::move(through) : connector());
    if (!mounted) {
        // The failure is recorded without ending the test, so callers must check for null before
        // they use the letter.
        ADD_FAILURE() << mounted.error();
        return nullptr;
    }
    return std::move(*mounted);
}

std::string LetterFixture::drive_dir(const std::string& letter) const { return host_ + "/drives/" + letter; }

bool LetterFixture::is_mounted(const std::string& dir) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // The spaces make the whole mountinfo field match: a mount at "/x/drives/D/sub" does not
        // count as "/x/drives/D".
        if (line.find(" " + dir + " ") != std::string::npos) return true;
    }
    return false;
}

vellumd::testing::Reply LetterFixture::guest(qvproto::GuestOp op, std::vector<std::pair<std::string, std::string>> pairs) {
    vellumd::testing::GuestClient client = agent_->connect();
    return client.call(static_cast<std::uint16_t>(op), pairs);
}

std::string LetterFixture::guest_read(const std::string& relative) {
    auto reply = guest(qvproto::GuestOp::readFile,
                       {{"path", std::string(kVolumeRoot) + "/" + relative}, {"offset", "0"}, {"length", "16777216"}});
    // A failure comes back as text such as "<errno 2>", so a comparison with the expected bytes
    // fails and shows the cause.
    return reply.status == 0 ? reply.body : "<errno " + std::to_string(reply.status) + ">";
}

std::string LetterFixture::guest_read_all(const std::string& relative) {
    std::string all;
    for (;;) {
        auto reply = guest(qvproto::GuestOp::readFile, {{"path", std::string(kVolumeRoot) + "/" + relative},
                                                        {"offset", std::to_string(all.size())},
                                                        {"length", "1048576"}});
        if (reply.status != 0) return "<errno " + std::to_string(reply.status) + ">";
        all += reply.body;
        // A short piece marks the end. A file of 2500000 bytes takes reads of 1048576, 1048576 and
        // 402848; one of exactly 1048576 takes a second, empty read.
        if (reply.body.size() < 1048576) return all;
    }
}

std::uint32_t LetterFixture::guest_stat(const std::string& relative, std::map<std::string, std::string>* record) {
    auto reply = guest(qvproto::GuestOp::statItem, {{"path", std::string(kVolumeRoot) + "/" + relative}});
    // The record stays as the caller left it when the call fails or answers without records.
    if (reply.status == 0 && record != nullptr) {
        auto records = reply.records();
        if (!records.empty()) *record = records.front();
    }
    return reply.status;
}

void LetterFixture::guest_write(const std::string& relative, const std::string& data) {
    vellumd::testing::GuestClient client = agent_->connect();
    std::string body = vellumd::testing::encode_form({{"offset", "0"},
                                                      {"path", std::string(kVolumeRoot) + "/" + relative},
                                                      {"session", kSession},
                                                      {"truncate", "1"}}) +
                       "\n\n" + data;
    auto reply = client.call_raw(static_cast<std::uint16_t>(qvproto::GuestOp::writeFile), body, 2);
    EXPECT_EQ(reply.status, 0u) << reply.message();
}

int LetterFixture::run_as(std::uint32_t uid, const std::string& command) {
    pid_t pid = ::fork();
    if (pid == 0) {
        // The order matters: once the uid is dropped, the process may no longer change its groups.
        // Exit status 126 means this step failed, 127 that the shell could not be started.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(126);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by a signal is told as a shell tells it: SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace letters::testing
