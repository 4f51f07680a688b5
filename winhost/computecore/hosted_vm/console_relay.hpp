// The VM's COM1 pipe, served by the launcher: as on Windows, the VM serves its serial pipe and the
// engine connects to read it. Output written before a reader connects is kept (bounded), so boot
// lines are not lost. Shared by the hosted VM's launcher and the QEMU one.
#pragma once

#include <string>

namespace hosted_vm {

// A listening Unix socket at the path (mode 0600), non-blocking; -1 when it cannot be made.
int listen_at(const std::string& socket_path);
// The console's listening socket, its folder made first; -1 without a console.
int serve_console(const std::string& socket_path);

// How long a VM that ended waits for a console reader to take its last lines.
constexpr int kConsoleHandOverMs = 2000;

class ConsoleRelay {
  public:
    ConsoleRelay(int listener, int output) : listener_(listener), output_(output) {}
    ConsoleRelay(const ConsoleRelay&) = delete;
    ConsoleRelay& operator=(const ConsoleRelay&) = delete;
    ~ConsoleRelay();

    int listener() const { return listener_; }
    int output() const { return output_; }

    void accept_reader();
    // Reads what the guest wrote; false once the guest side is closed.
    bool pump();
    void drain();
    // Once the guest ended: what it wrote last goes to a reader, waiting up to wait_ms for one to
    // connect when none has yet (a guest that dies at once says why only there).
    void hand_over(int wait_ms);

  private:
    static constexpr std::size_t kBacklog = 1 << 20;

    void send_pending();

    int listener_;
    int output_;
    int client_ = -1;
    std::string pending_;
};

}  // namespace hosted_vm
