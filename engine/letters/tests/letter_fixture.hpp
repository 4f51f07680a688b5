// A drive letter over an ext4 volume that the real guest agent serves: the agent runs in its
// own namespaces with the volume mounted through mountExport, and the letter talks to it over
// the agent's Unix-socket transport, as the hosted VM's Hyper-V socket does.
#pragma once

#include <memory>
#include <string>

#include "agent_harness.hpp"
#include "engine/letters/letter_mount.hpp"
#include "mount_fixtures.hpp"

// Skips without root and the agent's needs; fails when the volume could not be served.
#define NEED_LETTER(f)                                                   \
    if (!(f).skip_reason().empty()) GTEST_SKIP() << (f).skip_reason(); \
    ASSERT_TRUE((f).ok()) << (f).agent().log()

namespace letters::testing {

inline constexpr const char* kSession = "s1";
inline constexpr const char* kVolumeRoot = "/run/kestrelvane/vol/s1";
inline constexpr std::uint32_t kAppUid = 65534;

class LetterFixture {
public:
    // Files of `content` (a folder, may be empty) are put on the volume before it is served.
    explicit LetterFixture(bool read_only = false, const std::string& content = "", int size_mib = 64);
    ~LetterFixture();
    bool ok() const { return ok_; }
    std::string skip_reason() const { return skip_; }

    // Mounts a letter; the session, root, type and owner of the given settings are filled in. Its
    // connections come from `through` when given, else straight from the agent.
    std::unique_ptr<LetterMount> mount(LetterSpec spec = {}, GuestConnector through = nullptr);
    GuestConnector connector();
    // Folder of letter X on this machine.
    std::string drive_dir(const std::string& letter) const;
    static bool is_mounted(const std::string& dir);

    vellumd::testing::AgentProcess& agent() { return *agent_; }
    // The volume's device as the agent knows it.
    std::string device() const { return loop_->path(); }
    vellumd::testing::Reply guest(qvproto::GuestOp op, std::vector<std::pair<std::string, std::string>> pairs);
    std::string guest_read(const std::string& relative);
    // The whole file, read piece by piece (one read answers at most 1 MiB).
    std::string guest_read_all(const std::string& relative);
    // 0 when it exists, else the guest's errno.
    std::uint32_t guest_stat(const std::string& relative, std::map<std::string, std::string>* record = nullptr);
    void guest_write(const std::string& relative, const std::string& data);
    const std::string& host_root() const { return host_; }
    // Runs a shell command as another user; its exit status.
    static int run_as(std::uint32_t uid, const std::string& command);
    std::string scratch() const { return dir_; }
    // A folder the app's user may write to.
    std::string user_dir() const { return dir_ + "/user"; }

private:
    bool ok_ = false;
    bool read_only_ = false;
    std::string skip_;
    std::string dir_;
    std::string host_;
    std::string fakes_;
    std::unique_ptr<vellumd::testing::TestLoop> loop_;
    std::unique_ptr<vellumd::testing::AgentProcess> agent_;
};

}  // namespace letters::testing
