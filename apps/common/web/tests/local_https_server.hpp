// A small HTTPS server on loopback for the web-service tests: its own throw-away certificate
// authority and server certificate (made at start), one thread per connection, one request
// per connection, answers chosen by the test.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace apps::testing {

struct TestRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive), or empty.
    std::string header(std::string_view name) const;
};

struct TestResponse {
    std::uint32_t status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Waits this long before answering at all.
    std::chrono::milliseconds delay{0};
    // Sends the head and the first half of the body, then waits this long.
    std::chrono::milliseconds stall_in_body{0};
    // No Content-Length: the body ends when the connection closes.
    bool until_close = false;
};

inline TestResponse reply(std::uint32_t status, std::string body) {
    TestResponse response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

class LocalHttpsServer {
public:
    using Handler = std::function<TestResponse(const TestRequest&)>;

    // The certificate names `cert_host` only, so another name for loopback fails the host check.
    explicit LocalHttpsServer(const std::filesystem::path& folder, std::string cert_host = "localhost");
    ~LocalHttpsServer();
    LocalHttpsServer(const LocalHttpsServer&) = delete;
    LocalHttpsServer& operator=(const LocalHttpsServer&) = delete;

    void set_handler(Handler handler);
    std::uint16_t port() const { return port_; }
    // "https://localhost:PORT"
    std::string base() const;
    const std::filesystem::path& ca_file() const { return ca_file_; }
    std::vector<TestRequest> requests() const;
    // The most requests that were being answered at the same moment.
    int most_at_once() const { return most_at_once_.load(); }

private:
    void accept_loop();
    void serve(int fd);
    bool wait_unless_stopped(std::chrono::milliseconds how_long) const;

    std::filesystem::path ca_file_;
    std::string cert_host_;
    void* ssl_ctx_ = nullptr;
    int listen_fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> at_once_{0};
    std::atomic<int> most_at_once_{0};
    mutable std::mutex lock_;
    Handler handler_;
    std::vector<TestRequest> requests_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

}  // namespace apps::testing
