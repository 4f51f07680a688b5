// Test support: runs the real vellumd in private mount and PID namespaces (own /run and /dev),
// speaks guest frames to it over its Unix-socket transport, and makes small file-system images.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vellumd::testing {

bool have_root();
// Skip reason when the machine cannot run the agent under test, empty otherwise.
std::string agent_skip_reason();

std::string make_temp_dir(const std::string& tag);
void write_file(const std::string& path, const std::string& data);
std::string read_file(const std::string& path);
int run_shell(const std::string& command);
// Attaches a file to a free loop device ("" when none). A writable attach clears the read-only
// mark a killed earlier owner of the device may have left: the kernel keeps it through the detach.
std::string attach_test_loop(const std::string& file, bool read_only = false);
// Clears a device's read-only mark; the kernel keeps it through a loop device's detach.
void clear_read_only_mark(const std::string& device);
// Mounts an image through a loop device of its own that goes with the mount. 0 or mount's status.
int mount_image(const std::string& image, const std::string& dir, const std::string& options = "");

struct Reply {
    std::uint32_t status = 0;
    std::uint32_t flags = 0;
    std::string body;
    std::map<std::string, std::string> form() const;
    std::vector<std::map<std::string, std::string>> records() const;
    std::string message() const { return form()["message"]; }
};

std::string encode_form(const std::vector<std::pair<std::string, std::string>>& pairs);
std::map<std::string, std::string> decode_form(const std::string& text);

class GuestClient {
public:
    explicit GuestClient(int fd) : fd_(fd) {}
    GuestClient(GuestClient&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    GuestClient(const GuestClient&) = delete;
    GuestClient& operator=(const GuestClient&) = delete;
    ~GuestClient();
    int fd() const { return fd_; }

    bool send_frame(std::uint16_t op, const std::string& body, std::uint32_t flags, std::uint32_t id = 1);
    // False when the connection ended or broke before a whole reply arrived.
    bool read_reply(Reply& reply);
    Reply call(std::uint16_t op, const std::vector<std::pair<std::string, std::string>>& pairs = {});
    Reply call_raw(std::uint16_t op, const std::string& body, std::uint32_t flags = 1);
    // True when the peer closed the connection (within the time limit).
    bool closed_by_peer(int timeout_ms = 3000);

private:
    int fd_;
};

struct AgentOptions {
    // (source seen by the test, target inside the agent's private /run)
    std::vector<std::pair<std::string, std::string>> binds;
    // Block devices recreated in the agent's private /dev.
    std::vector<std::string> devices;
    // Files written into the private /run before the agent starts.
    std::vector<std::pair<std::string, std::string>> run_files;
    std::vector<std::string> env;
    std::string fake_bin;
    // A network of the agent's own: only loopback, or with a default route through this gateway
    // (on a veth pair in 10.77.0.0/24).
    bool private_network = false;
    std::string default_gateway;
};

class AgentProcess {
public:
    explicit AgentProcess(const AgentOptions& options = {});
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;
    ~AgentProcess();

    GuestClient connect();
    int try_connect();
    // Waits for the agent to end on its own; its exit status, or -1 after the time limit.
    int wait_exit(int timeout_ms);
    void stop();
    std::string log() const;
    const std::string& socket_path() const { return socket_path_; }
    // Folder of the agent's host-side sockets (the hosted VM's vsock folder).
    const std::string& vsock_dir() const { return dir_; }
    // The agent's private /dev, as the test sees it.
    std::string dev_dir() const { return dir_ + "/dev"; }
    // The agent's process id as the test sees it (its mounts are in /proc/<pid>/mountinfo).
    pid_t agent_pid() const { return agent_pid_; }

private:
    pid_t pid_ = -1;
    pid_t agent_pid_ = -1;
    std::string dir_;
    std::string socket_path_;
    std::string log_path_;
    std::vector<std::string> given_devices_;
    bool dev_mounted_ = false;
    // Detaches the loop devices the agent attached (their nodes are in its /dev) and unmounts that /dev.
    void release_agent_devices();
};

// A small file system on a loop device (autoclear), mounted in the test's private namespace.
class FsImage {
public:
    FsImage(const std::string& fstype, int size_mib);
    FsImage(const FsImage&) = delete;
    FsImage& operator=(const FsImage&) = delete;
    ~FsImage();
    bool ok() const { return ok_; }
    const std::string& mount_point() const { return mount_; }
    const std::string& fstype() const { return fstype_; }

private:
    std::string fstype_;
    std::string dir_;
    std::string image_;
    std::string mount_;
    bool ok_ = false;
};

// Fake tools put first on PATH: each records its argv and can sleep or print.
std::string make_fake_bin(const std::vector<std::pair<std::string, std::string>>& scripts);

}  // namespace vellumd::testing
