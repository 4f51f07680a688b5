// The host's side of the guest's streams in a VM without vsock. Each stream the guest opens
// (port_relay.hpp) is handed to the relay over <vm dir>/relay. The relay reads its first line:
//   "C <port>"  connects to the host's socket <vm dir>/vsock/<port> (a host listener, as the
//               engine's block device servers) and joins the two;
//   "L <port>"  makes the listening socket <vm dir>/vsock/<port> for the guest, as the hosted VM's
//               guest does; each host connection to it is announced on this stream as "<id>";
//   "A <id>"    joins the stream with that waiting host connection.
// Each is answered "0" or an errno value. The requests of served_disks.hpp ("D", "E") are handed
// to the handler set for them. The sockets are in the VM's folder (0700), so only
// root reaches them, as with the hosted VM. The guest cannot hold the relay: a request line has
// a second to arrive, read beside the others; streams, requests and announced connections are
// bounded per VM (beyond, a stream is refused with EAGAIN and a host connection closed); and
// "L" never takes a name that exists, such as a host listener's.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winhost/computecore/qemu_vm/served_socket.hpp"

namespace qemu_vm {

class HostRelay {
  public:
    explicit HostRelay(std::string vm_dir) : vm_dir_(std::move(vm_dir)), socket_(vm_dir_ + "/relay") {}
    HostRelay(const HostRelay&) = delete;
    HostRelay& operator=(const HostRelay&) = delete;
    ~HostRelay();

    std::string socket_path() const { return socket_.path(); }
    // Listens at socket_path() and serves from a thread of its own; false with errno set.
    bool start();
    // Set before start(): takes the stream and its request line.
    void set_disk_requests(std::function<void(int stream, const std::string& request)> handler) {
        disk_requests_ = std::move(handler);
    }

    static constexpr std::size_t kMaxPending = 32;
    static constexpr std::size_t kMaxJoined = 64;
    static constexpr std::size_t kMaxWaiting = 32;
    static constexpr std::size_t kMaxListening = 16;

  private:
    struct Pending {
        int stream;
        std::string line;
        std::chrono::steady_clock::time_point deadline;
    };
    struct Join {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct Listening {
        unsigned port;
        int listener;
        int announce;  // the guest's "L" stream
    };

    void serve();
    void accept_hop();
    // Reads what has come of a pending stream's line; true once it was answered or let go.
    bool read_request(Pending& pending);
    void take_request(int stream, const std::string& request);
    void reap_joins();
    void announce(Listening& listening);
    void close_listening(Listening& listening);
    // Answers "0" and joins the guest's stream with the host's end.
    void answer_and_join(int stream, int host);
    void join(int guest, int host);

    const std::string vm_dir_;
    ServedSocket socket_;
    std::vector<Listening> listening_;
    std::map<unsigned long long, int> waiting_;  // announced host connections by id
    unsigned long long next_id_ = 1;
    std::vector<Pending> pending_;
    std::mutex joins_mutex_;
    std::list<Join> joins_;
    std::vector<int> joined_fds_;  // shut down when the relay ends, so every join ends too
    std::function<void(int, const std::string&)> disk_requests_;
};

// Hands a guest's stream to the relay at the path; 0 once handed.
int relay_hop(const char* relay_path, int stream);

// A connection to the Unix socket at the path (a host listener); -1 with errno on failure.
int connect_unix(const std::string& path);

}  // namespace qemu_vm
