// QEMU's machine monitor (QMP) on its socket: the launcher waits for it to know QEMU runs, and
// ends the VM through it.
#pragma once

#include <sys/types.h>

#include <chrono>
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

  private:
    bool command(const std::string& text);
    bool read_reply();

    int fd_ = -1;
    std::string pending_;
};

}  // namespace qemu_vm
