// The host's end of the guest's streams in a VM without vsock: QEMU connects the guest's console
// port "kestrelvane.relay" to <vm dir>/relay-port, and each stream the guest opens over it is
// handed to the relay (host_relay.hpp) as a stream of its own, which the relay serves as before.
// The streams are bounded per VM; the guest cannot make the launcher keep more than a window of
// bytes for any of them.
#pragma once

#include <string>

#include "winhost/computecore/qemu_vm/served_socket.hpp"

namespace qemu_vm {

inline constexpr const char* kRelayPortName = "kestrelvane.relay";

class PortRelay {
  public:
    PortRelay(std::string vm_dir, std::string relay_path)
        : vm_dir_(std::move(vm_dir)), relay_path_(std::move(relay_path)), socket_(vm_dir_ + "/relay-port") {}
    PortRelay(const PortRelay&) = delete;
    PortRelay& operator=(const PortRelay&) = delete;

    std::string socket_path() const { return socket_.path(); }
    // Listens at socket_path() for QEMU and serves its one connection from a thread of its own;
    // false with errno set.
    bool start();

    static constexpr std::size_t kMaxStreams = 128;

  private:
    void serve();
    // A new stream for the relay: our end, or -1.
    int hand_to_relay() const;

    const std::string vm_dir_;
    const std::string relay_path_;
    ServedSocket socket_;
};

}  // namespace qemu_vm
