/*
 * Starts the agent: it reads its settings from the environment, restores state from marker files,
 * installs the signal handling, and then opens the listener and stays in the accept loop until
 * told to stop. The same binary acts as the job keeper when its first argument is the keeper flag.
 * The handlers and the accept loop share agent_running, which ends the loops once it is 0.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/detached_threads.hpp"
#include "guest/agent/core/mount_table.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/sessions.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/jobs/job_keeper.hpp"
#include "guest/agent/mounts/nfs_exports.hpp"
#include "guest/agent/server/server.hpp"
#include "guest/agent/server/shutdown.hpp"

namespace vellumd {

namespace {

// Does nothing but an atomic store, since little else is allowed inside a signal handler.
void handle_stop_signal(int) { agent_running.store(0); }

std::uint32_t parse_listen_port(const char* text) {
    if (text == nullptr || *text == 0) return qvproto::kGuestAgentPort;
    unsigned long long value = 0;
    for (const char* p = text; *p != 0; ++p) {
        if (*p < '0' || *p > '9') return qvproto::kGuestAgentPort;
        value = value * 10 + static_cast<unsigned>(*p - '0');
        // Checked after each digit, so value cannot overflow before the next multiplication.
        // 4294967295 is accepted; 4294967296, a text with a non-digit and plain 0 give the default
        // port.
        if (value > 4294967295ULL) return qvproto::kGuestAgentPort;
    }
    return value == 0 ? qvproto::kGuestAgentPort : static_cast<std::uint32_t>(value);
}

void draw_server_instance() {
    unsigned char bytes[8];
    bool have = false;
    int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        have = ::read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes);
        ::close(fd);
    }
    if (!have) {
        auto mixed = static_cast<std::uint64_t>(std::time(nullptr)) ^ (static_cast<std::uint64_t>(::getpid()) << 32);
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(mixed >> (8 * i));
    }
    // Each step writes two digits and a zero that the next step overwrites, so server_instance
    // needs 17 bytes for its 16 digits.
    for (int i = 0; i < 8; ++i) std::snprintf(server_instance + 2 * i, 3, "%02x", bytes[i]);
}

int agent_main() {
    reset_agent_status();
    listen_port = parse_listen_port(std::getenv("VIRTIOFS_VSOCK_PORT"));
    const char* vsock_dir = std::getenv("KESTRELVANE_VSOCK_DIR");
    hosted_mode = vsock_dir != nullptr && *vsock_dir != 0;
    note_mounts_at_start();
    draw_server_instance();

    char marker[kPathSize];
    std::snprintf(marker, sizeof marker, "%s/policy-readonly", kRunDir);
    if (::access(marker, F_OK) == 0) {
        agent_status.access_policy_readonly = 1;
        agent_status.policy_locked = 1;
    }
    char started[kPathSize];
    std::snprintf(started, sizeof started, "%s/vellum-started", kRunDir);
    // The file shows that an earlier run got this far, so whatever it left behind is withdrawn;
    // otherwise it is created for the next start.
    if (::access(started, F_OK) == 0) {
        withdraw_previous_run();
    } else if (make_dirs(kRunDir) == 0) {
        write_text_file(started, "1\n");
    }
    if (is_mount_point(kHostShareMount)) set_host_share_target(kHostShareMount);

    struct sigaction action {};
    action.sa_handler = handle_stop_signal;
    // SA_RESETHAND restores the default action, so a second signal of the same kind kills an agent
    // that hangs while stopping. Without SA_RESTART a blocked accept returns EINTR and the loop
    // sees the flag. This must precede setup_listener, which also watches it.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    int listener = setup_listener();
    if (listener < 0) return 1;
    if (!start_detached(flush_thread)) log_line("starting the flush thread failed\n");
    return accept_loop(listener);
}

}  // namespace

}  // namespace vellumd

int main(int argc, char** argv) {
    // Tested before agent_main, so a keeper does not reset the status or open a listener.
    if (argc > 1 && std::strcmp(argv[1], vellumd::kJobKeeperFlag) == 0) vellumd::job_keeper_main(argc, argv);
    return vellumd::agent_main();
}
