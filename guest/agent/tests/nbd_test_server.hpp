// A small network block device server for tests: the transmission phase over a Unix socket
// (standing in for the engine's block server on a Hyper-V socket), serving an image file.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vellumd::testing {

class NbdTestServer {
public:
    // Listens at socket_path; silent: accepts but never answers.
    NbdTestServer(const std::string& socket_path, const std::string& image, bool silent = false);
    NbdTestServer(const NbdTestServer&) = delete;
    NbdTestServer& operator=(const NbdTestServer&) = delete;
    ~NbdTestServer();
    bool ok() const { return listener_ >= 0 && image_fd_ >= 0; }
    long long writes() const { return writes_.load(); }
    // Ends every open connection, as a host that goes away.
    void drop_connections();

private:
    void serve();
    void serve_connection(int fd);
    std::string path_;
    int listener_ = -1;
    int image_fd_ = -1;
    bool silent_;
    int stop_pipe_[2] = {-1, -1};
    std::mutex lock_;
    std::vector<int> connections_;
    std::vector<std::thread> workers_;
    std::atomic<long long> writes_{0};
    std::thread thread_;
};

}  // namespace vellumd::testing
