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

  private:
    static constexpr std::size_t kBacklog = 1 << 20;

    void send_pending();

    int listener_;
    int output_;
    int client_ = -1;
    std::string pending_;
};

}  // namespace hosted_vm
