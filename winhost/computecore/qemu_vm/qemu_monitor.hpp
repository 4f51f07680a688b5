// QEMU's machine monitor (QMP) on its socket: the launcher waits for it to know QEMU runs, ends
// the VM through it, and adds and removes the disks served to QEMU's block layer. Commands may
// come from several threads; each waits for its own reply.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>

namespace qemu_vm {

class QemuMonitor {
  public:
    QemuMonitor() = default;
    QemuMonitor(const QemuMonitor&) = delete;
    QemuMonitor& operator=(const QemuMonitor&) = delete;
    ~QemuMonitor();

    // Connects and leaves the greeting's capabilities mode; false when QEMU ended first or the
    // time ran out.
    bool connect(const std::string& socket_path, pid_t qemu, std::chrono::milliseconds wait);
    // Asks QEMU to stop the machine and end.
    void quit();
    // Runs one command; false when it failed or no reply came. `reply` gets its reply line.
    bool command(const std::string& text, std::string* reply = nullptr);

  private:
    bool send_and_read(const std::string& text, std::string* reply = nullptr);
    bool read_reply(std::string* reply = nullptr);

    std::mutex lock_;
    int fd_ = -1;
    std::string pending_;
};

}  // namespace qemu_vm
