/*
 * Serves HTTPS on loopback with certificates made at construction, so client tests need no outside
 * network. One thread accepts connections and starts a thread for each; that thread does the
 * handshake, reads one request, records it, asks the handler for a response and writes it with the
 * requested delays. A mutex guards the handler, the recorded requests and the list of threads,
 * while atomics carry the stop flag and the concurrency counts. Waits are short or bounded so that
 * the destructor can join every thread.
 */
#include "local_https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace apps::testing {
namespace {

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Setup failures throw, so a test stops with the name of the failed step instead of running
// against a half-built server.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(fmt::format("test server: {} failed", what));
}

Pkey new_key() {
    Pkey key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EVP_EC_gen");
    return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The context supplies both certificates, because "hash" is computed from the subject's public
    // key and "keyid" is copied from the issuer. So the key must be set first, and the authority
    // needs its key identifier before the server certificate refers to it.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "X509V3_EXT_conf_nid");
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stores a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* common_name, X509* issuer, long serial) {
    Cert cert(X509_new());
    require(cert != nullptr, "X509_new");
    // The field counts from zero: 2 means X.509 version 3, which extensions require.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago until a day ahead; the hour leaves room for small clock differences.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                               -1, 0);
    // Without an issuer the certificate names itself, as a root does.
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    return cert;
}

// Must come after the last change to the certificate, since the signature covers its extensions
// too.
void sign(X509* cert, EVP_PKEY* key) { require(X509_sign(cert, key, EVP_sha256()) > 0, "X509_sign"); }

bool ssl_write_all(SSL* ssl, std::string_view data) {
    while (!data.empty()) {
        // Each write is capped at 1 MiB, which also keeps the size within the int that SSL_write
        // takes.
        int wrote = SSL_write(ssl, data.data(), static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20)));
        if (wrote <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(wrote));
    }
    return true;
}

// Reads until the blank line, splits the head, then reads the rest of the body. False means that
// the peer closed, the read failed or the receive timeout passed before the request was complete.
bool read_request(SSL* ssl, TestRequest& request) {
    std::string data;
    char buffer[16384];
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) return false;
        data.append(buffer, static_cast<std::size_t>(got));
    }
    std::string head = data.substr(0, head_end);
    std::size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    std::size_t sp1 = first.find(' ');
    std::size_t sp2 = first.find(' ', sp1 + 1);
    request.method = first.substr(0, sp1);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 2 characters from 4:
    // "/a".
    request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        if (colon != std::string::npos) {
            // The line is split at its first colon only, so "X-Note: a:b" keeps the value "a:b".
            std::size_t value_start = line.find_first_not_of(' ', colon + 1);
            request.headers.emplace_back(line.substr(0, colon),
                                         value_start == std::string::npos ? "" : line.substr(value_start));
        }
        pos = end + 2;
    }
    std::size_t length = 0;
    if (std::string text = request.header("Content-Length"); !text.empty()) length = std::stoul(text);
    // A read may already have brought part of the body along with the head. Without a
    // Content-Length just that part is kept; chunked bodies aren't decoded.
    request.body = data.substr(head_end + 4);
    while (request.body.size() < length) {
        int got = SSL_read(ssl, buffer, sizeof buffer);
        if (got <= 0) return false;
        request.body.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

}  // namespace

std::string TestRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        // The lengths are compared first because strncasecmp alone would accept a longer header
        // that merely starts with the name, and a string_view needn't end in a null.
        if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) return value;
    }
    return {};
}

LocalHttpsServer::LocalHttpsServer(const std::filesystem::path& folder, std::string cert_host)
    : ca_file_(folder / "test-ca.pem"), cert_host_(std::move(cert_host)) {
    // A client that hangs up mid-answer must not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    // The authority comes first: its certificate and key are needed to issue and sign the
    // server's.
    Pkey ca_key = new_key();
    Cert ca = make_cert(ca_key.get(), "Kestrelvane test CA", nullptr, 1);
    add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
    add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
    sign(ca.get(), ca_key.get());

    Pkey server_key = new_key();
    Cert server = make_cert(server_key.get(), cert_host_.c_str(), ca.get(), 2);
    add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
    add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
    // Clients check the host against this name, so a connection by IP address fails.
    add_extension(server.get(), ca.get(), NID_subject_alt_name, fmt::format("DNS:{}", cert_host_).c_str());
    add_extension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
    sign(server.get(), ca_key.get());

    FILE* out = std::fopen(ca_file_.c_str(), "w");
    require(out != nullptr, "writing the CA file");
    PEM_write_X509(out, ca.get());
    std::fclose(out);

    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    require(ctx != nullptr, "SSL_CTX_new");
    ssl_ctx_ = ctx;
    require(SSL_CTX_use_certificate(ctx, server.get()) == 1, "SSL_CTX_use_certificate");
    require(SSL_CTX_use_PrivateKey(ctx, server_key.get()) == 1, "SSL_CTX_use_PrivateKey");

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listen_fd_ >= 0, "socket");
    // The port stays 0, so the system picks a free one and test programs can run side by side;
    // getsockname reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    require(::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    require(::listen(listen_fd_, 16) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop uses the socket and the TLS context right away.
    acceptor_ = std::thread([this] { accept_loop(); });
}

LocalHttpsServer::~LocalHttpsServer() {
    stop_ = true;
    // The acceptor is the only thread that adds to connections_, so once it is joined the list can
    // be walked without the lock. The socket and the TLS context are released after their last
    // user has ended.
    if (acceptor_.joinable()) acceptor_.join();
    for (auto& connection : connections_) connection.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

// Takes effect for requests read from now on; one already being answered keeps its own copy of the
// old handler.
void LocalHttpsServer::set_handler(Handler handler) {
    std::lock_guard lock(lock_);
    handler_ = std::move(handler);
}

std::string LocalHttpsServer::base() const { return fmt::format("https://{}:{}", cert_host_, port_); }

std::vector<TestRequest> LocalHttpsServer::requests() const {
    std::lock_guard lock(lock_);
    return requests_;
}

// Sleeps in 10 ms steps so that a 20-second delay doesn't hold up the destructor. A zero wait
// returns at once, true unless the server is stopping.
bool LocalHttpsServer::wait_unless_stopped(std::chrono::milliseconds how_long) const {
    auto until = std::chrono::steady_clock::now() + how_long;
    while (std::chrono::steady_clock::now() < until) {
        if (stop_) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stop_;
}

void LocalHttpsServer::accept_loop() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // Wakes every 50 ms to look at stop_; a plain accept would block until the next client
        // came.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(lock_);
        connections_.emplace_back([this, fd] { serve(fd); });
    }
}

void LocalHttpsServer::serve(int fd) {
    // A silent client is dropped after 5 seconds without data, so its thread can be joined.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(ssl, fd);
    TestRequest request;
    if (SSL_accept(ssl) == 1 && read_request(ssl, request)) {
        Handler handler;
        {
            std::lock_guard lock(lock_);
            // Recorded before the answer goes out, so a test that has its response also finds the
            // request in the list.
            requests_.push_back(request);
            // Copied so that it runs without the lock: slow handlers can overlap, and a handler
            // may call requests() without a deadlock.
            handler = handler_;
        }
        int now = ++at_once_;
        // Raises the maximum without a lock. A failed exchange reloads most: with now 3 and most 1
        // it stores 3, but if another thread has stored 4 meanwhile, the loop just ends.
        for (int most = most_at_once_.load(); now > most && !most_at_once_.compare_exchange_weak(most, now);) {
        }
        TestResponse response = handler ? handler(request) : reply(404, "");
        if (wait_unless_stopped(response.delay)) {
            std::string head = fmt::format("HTTP/1.1 {} Test\r\nConnection: close\r\n", response.status);
            if (!response.until_close) head += fmt::format("Content-Length: {}\r\n", response.body.size());
            for (const auto& [name, value] : response.headers) head += fmt::format("{}: {}\r\n", name, value);
            head += "\r\n";
            std::string_view body = response.body;
            // A 1000-byte body with a stall is cut at 500. Without a stall the first part is the
            // whole body and the final write has nothing left to send.
            std::size_t first_part = response.stall_in_body.count() > 0 ? body.size() / 2 : body.size();
            if (ssl_write_all(ssl, head) && ssl_write_all(ssl, body.substr(0, first_part)) &&
                wait_unless_stopped(response.stall_in_body)) {
                ssl_write_all(ssl, body.substr(first_part));
            }
        }
        --at_once_;
        // Sends the TLS close notice, which marks the end of a body that has no Content-Length.
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
}

}  // namespace apps::testing
