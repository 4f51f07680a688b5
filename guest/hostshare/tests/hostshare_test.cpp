// qv-hostshare as a program: arguments, the connection attempts and the hosted bind mount.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

namespace hostshare {
namespace {

// Mounts made here stay in this program's own namespace.
const bool private_namespace = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                               ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;

// What the tests see of one run of the program. The output holds stdout and stderr together, so an
// error text and a success text are compared in the same way.
struct Result {
    int exit_code;
    std::string output;
};

// Runs the program through the shell: env goes in front of the command as VAR=value assignments,
// and args is split and unquoted by the shell. A test must therefore quote an argument that is
// empty or holds special characters.
Result run(const std::string& args, const std::string& env = "") {
    std::string command = env + " " HOSTSHARE_PATH " " + args + " 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    std::array<char, 256> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), pipe) != nullptr) output += chunk.data();
    int status = ::pclose(pipe);
    // The -1 matches no exit code a test expects, so an abnormal end fails the comparison.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

std::string temp_dir() {
    // mkdtemp writes the chosen name over the X's, so the pattern has to be a writable array.
    char pattern[] = "/tmp/hostshare-XXXXXX";
    return ::mkdtemp(pattern);
}

TEST(HostShareHelper, UsageAndBadArguments) {
    EXPECT_EQ(run("1 a").exit_code, 64);
    EXPECT_EQ(run("1 a").output, "usage: qv-hostshare <port> <share name> <target> [ro]\n");
    // Zero is refused after parsing, 4294967296 is one more than 32 bits hold, 12a stops at the
    // letter, and the quoted '' arrives as an empty argument.
    for (const char* port : {"0", "4294967296", "12a", "''"}) {
        Result r = run(std::string(port) + " share /tmp/x");
        EXPECT_EQ(r.exit_code, 64) << port;
    }
    EXPECT_EQ(run("12a share /tmp/x").output, "hostshare: bad port 12a\n");
    for (const char* name : {"a,b", "a=b", "a.b", "a%20"}) {
        EXPECT_EQ(run(std::string("564 '") + name + "' /tmp/x").exit_code, 64) << name;
    }
    // The path has 5 + 520 = 525 characters and does not fit the 512-byte buffer of make_target.
    // The arguments themselves are valid, hence exit code 1 and not 64.
    Result long_target = run("564 share /tmp/" + std::string(520, 'x'));
    EXPECT_EQ(long_target.exit_code, 1);
    EXPECT_NE(long_target.output.find("File name too long"), std::string::npos);
}

TEST(HostShareHelper, GivesUpAfterFiftyAttempts) {
    std::string dir = temp_dir();
    auto start = std::chrono::steady_clock::now();
    Result r = run("564 share " + dir + "/target", "KESTRELVANE_VSOCK_DIR=" + dir);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.output, "hostshare: connect to vsock port 564 failed: No such file or directory\n");
    // Fifty failed attempts with a pause of 100 ms after each take about 5 seconds; the bound
    // leaves some room below that.
    EXPECT_GE(took, std::chrono::milliseconds(4500));
    struct stat st {};
    // The target is made before the first attempt, so it exists even though nothing was mounted.
    EXPECT_EQ(::stat((dir + "/target").c_str(), &st), 0);
    std::system(("rm -rf '" + dir + "'").c_str());
}

TEST(HostShareHelper, HostedShareIsBindMountedOnceTheHostListens) {
    if (!private_namespace) GTEST_SKIP() << "needs root and a private mount namespace";
    std::string vm = temp_dir();
    std::string vsock = vm + "/vsock", plan9 = vm + "/plan9";
    ::mkdir(vsock.c_str(), 0755);
    ::mkdir(plan9.c_str(), 0755);
    ::mkdir((plan9 + "/results").c_str(), 0755);
    std::ofstream(plan9 + "/results/hello") << "from host";
    // The host starts listening a little later; a later attempt reaches it.
    std::thread host([&] {
        // The first attempts find no socket file and fail; the program has about 5 seconds of
        // attempts, well beyond this delay.
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/564", vsock.c_str());
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 4);
        // One accept for each of the two runs below. The hosted mount needs only a successful
        // connect and sends nothing over it, so the connection can be closed at once.
        for (int i = 0; i < 2; ++i) ::close(::accept(fd, nullptr, nullptr));
        ::close(fd);
    });
    // "RO" is not "ro": that share is writable; "ro" mounts it read-only.
    std::string writable = vm + "/guest/rw", read_only = vm + "/guest/ro";
    Result rw = run("564 results " + writable + " RO", "KESTRELVANE_VSOCK_DIR=" + vsock);
    ASSERT_EQ(rw.exit_code, 0) << rw.output;
    EXPECT_EQ(rw.output, "hostshare: results mounted at " + writable + "\n");
    std::string text;
    std::getline(std::ifstream(writable + "/hello"), text);
    EXPECT_EQ(text, "from host");
    EXPECT_TRUE(std::ofstream(writable + "/written").good());
    Result ro = run("564 results " + read_only + " ro", "KESTRELVANE_VSOCK_DIR=" + vsock);
    ASSERT_EQ(ro.exit_code, 0) << ro.output;
    // The folder behind the mount is writable, so the refusal comes from the read-only flag of the
    // remount.
    EXPECT_FALSE(std::ofstream(read_only + "/refused").good());
    ::umount2(writable.c_str(), MNT_DETACH);
    ::umount2(read_only.c_str(), MNT_DETACH);
    host.join();
    std::system(("rm -rf '" + vm + "'").c_str());
}

}  // namespace
}  // namespace hostshare
