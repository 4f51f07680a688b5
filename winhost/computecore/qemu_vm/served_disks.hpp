// The engine's disks served to QEMU's own block layer: under emulation a disk read through the
// guest's relay costs far more than one QEMU reads from the block server itself. The guest asks
// over the relay (host_relay.hpp):
//   "D <port> ro|rw <sector size> <bytes>"  the launcher connects to the host's listener
//       <vm dir>/vsock/<port> (the block server's socket, which the guest could connect to
//       anyway), QEMU's NBD client reaches that connection through the launcher (which adds the
//       handshake the block server does not speak, nbd_handshake.hpp), and QEMU plugs the disk in
//       as a virtio disk with the serial "kvdisk<port>";
//   "E <port>"  unplugs that disk and ends its connection.
// Each is answered "0" or an errno value. A disk asked read-only is read-only in QEMU; one asked
// writable still follows the server, which refuses writes to a disk it serves read-only.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "winhost/computecore/qemu_vm/nbd_handshake.hpp"
#include "winhost/computecore/qemu_vm/qemu_monitor.hpp"

namespace qemu_vm {

class ServedDisks {
  public:
    ServedDisks(std::string vm_dir, QemuMonitor& monitor)
        : vm_dir_(std::move(vm_dir)), monitor_(monitor) {}
    ServedDisks(const ServedDisks&) = delete;
    ServedDisks& operator=(const ServedDisks&) = delete;
    ~ServedDisks();

    // Takes the stream: its request is answered in turn on a thread of its own, since an unplug
    // waits for the guest to let the device go, and the stream closed.
    void take(int stream, const std::string& request);

    static constexpr std::size_t kMaxDisks = 16;
    static constexpr std::size_t kMaxWaiting = 8;

  private:
    // QEMU's connection for one disk, joined with the block server's.
    struct Bridge {
        std::mutex lock;
        int listener = -1;
        int qemu = -1;
        int server = -1;
        bool stopped = false;
        std::thread thread;
        ~Bridge();
        void stop();
    };

    void serve();
    int answer(const std::string& request);
    int attach(unsigned port, const NbdExportInfo& info);
    int detach(unsigned port);
    static void join_qemu(Bridge& bridge, NbdExportInfo info);

    const std::string vm_dir_;
    QemuMonitor& monitor_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::pair<int, std::string>> waiting_;
    bool stopping_ = false;
    std::thread worker_;
    std::map<unsigned, std::unique_ptr<Bridge>> disks_;  // only the worker uses it
};

}  // namespace qemu_vm
