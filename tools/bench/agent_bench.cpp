// readFile and hashFile of a 1 GiB file and a paged detailed listing of 200,000 entries, over the
// agent's socket, on tmpfs. readFile is measured against the ceiling of its own path (a bare
// sender splicing the same file into the same kind of socket, read by the same reader), hashFile
// against OpenSSL's own SHA-256 speed on one core (`openssl speed`, 16 KiB blocks), and the
// listing against `ls -lU`, which also reads every item's status. Beside them, a guest trip (a
// small writeFile and a statItem of a missing name, as a drive letter makes a file) against a
// bare round trip of the same frames over the same kind of socket, taking turns. One part alone
// runs when named on the command line (read, hash, list or trips), for profiling.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.hpp"
#include "bench_timing.hpp"
#include "qvproto/guest_frame.hpp"
#include "tools/bench/bench_table.hpp"

using namespace vellumd::testing;
using qvproto::GuestOp;

namespace {

constexpr auto op(GuestOp o) { return static_cast<std::uint16_t>(o); }

// Reads raw readFile replies the way a client that cares about speed would: header, then the
// body straight into one buffer kept for the whole run (no allocation or zeroing per chunk).
class ChunkReader {
public:
    explicit ChunkReader(GuestClient& client) : client_(client), body_(1 << 20) {
        int size = 4 << 20;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    bool request(const std::string& path, long long offset, long long length) {
        return client_.send_frame(op(GuestOp::readFile),
                                  encode_form({{"path", path},
                                               {"offset", std::to_string(offset)},
                                               {"length", std::to_string(length)}}),
                                  qvproto::kGuestFlagForm);
    }
    // Bytes of the next reply's body, or -1 when it failed or did not fit.
    long long receive() {
        unsigned char bytes[qvproto::kGuestHeaderSize];
        if (!receive_exact(bytes, sizeof bytes)) return -1;
        qvproto::GuestFrameHeader header = qvproto::decode_guest_header(bytes);
        if (!qvproto::guest_header_valid(header) || header.body_length > body_.size()) return -1;
        if (!receive_exact(body_.data(), header.body_length)) return -1;
        return header.status_code == 0 ? static_cast<long long>(header.body_length) : -1;
    }

private:
    bool receive_exact(void* buffer, std::size_t size) {
        auto* out = static_cast<unsigned char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            ssize_t n = ::recv(client_.fd(), out + done, size - done, MSG_WAITALL);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }
    GuestClient& client_;
    std::vector<unsigned char> body_;
};

bool read_exact(int fd, void* buffer, std::size_t size) {
    auto* out = static_cast<unsigned char*>(buffer);
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool splice_exact(int from, int to, std::size_t size, unsigned flags) {
    while (size > 0) {
        ssize_t n = ::splice(from, nullptr, to, nullptr, size, flags);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The ceiling of readFile's own path: each request answered with a header and the asked range of
// the file spliced through a pipe into the socket, with nothing else in between.
class BareSender {
public:
    BareSender(const std::string& file) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client_fd_ = ends[0];
        int file_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (file_fd < 0) std::abort();
        thread_ = std::thread([file_fd, fd = ends[1]] {
            serve(file_fd, fd);
            ::close(fd);
            ::close(file_fd);
        });
    }
    ~BareSender() { thread_.join(); }
    BareSender(const BareSender&) = delete;
    BareSender& operator=(const BareSender&) = delete;
    // The reader's end; the sender stops when it is closed.
    int client_fd() const { return client_fd_; }

private:
    static void serve(int file_fd, int fd) {
        int send_buffer = 4 << 20;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &send_buffer, sizeof send_buffer);
        int pipe_ends[2];
        if (::pipe2(pipe_ends, O_CLOEXEC) != 0) std::abort();
        // As large as the system allows; the range goes through it in as many rounds as it needs.
        for (int size : {2 << 20, 1 << 20}) {
            if (::fcntl(pipe_ends[1], F_SETPIPE_SZ, size) >= 0) break;
        }
        std::size_t capacity = static_cast<std::size_t>(::fcntl(pipe_ends[1], F_GETPIPE_SZ));
        std::vector<char> body;
        for (;;) {
            unsigned char bytes[qvproto::kGuestHeaderSize];
            if (!read_exact(fd, bytes, sizeof bytes)) break;
            qvproto::GuestFrameHeader request = qvproto::decode_guest_header(bytes);
            body.resize(request.body_length);
            if (!read_exact(fd, body.data(), body.size())) break;
            auto form = decode_form(std::string(body.begin(), body.end()));
            loff_t offset = std::stoll(form["offset"]);
            std::size_t length = std::stoull(form["length"]);
            qvproto::GuestFrameHeader reply;
            reply.command = request.command;
            reply.request_id = request.request_id;
            reply.flags = qvproto::kGuestFlagRaw;
            reply.body_length = length;
            qvproto::encode_guest_header(reply, bytes);
            if (::write(fd, bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) break;
            bool sent = true;
            for (std::size_t done = 0; sent && done < length;) {
                ssize_t n = ::splice(file_fd, &offset, pipe_ends[1], nullptr, std::min(capacity, length - done),
                                     SPLICE_F_MOVE);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) std::abort();
                sent = splice_exact(pipe_ends[0], fd, static_cast<std::size_t>(n),
                                    SPLICE_F_MOVE | SPLICE_F_MORE);
                done += static_cast<std::size_t>(n);
            }
            if (!sent) break;
        }
        ::close(pipe_ends[0]);
        ::close(pipe_ends[1]);
    }
    int client_fd_ = -1;
    std::thread thread_;
};

// The anchor of a guest trip: every request frame answered at once with a reply frame whose body
// has `reply_bytes` bytes, nothing done in between.
class BareEcho {
public:
    explicit BareEcho(std::size_t reply_bytes) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
        client_fd_ = ends[0];
        thread_ = std::thread([fd = ends[1], reply_bytes] {
            std::vector<char> body;
            std::vector<char> reply(qvproto::kGuestHeaderSize + reply_bytes, 'r');
            for (;;) {
                unsigned char bytes[qvproto::kGuestHeaderSize];
                if (!read_exact(fd, bytes, sizeof bytes)) break;
                qvproto::GuestFrameHeader header = qvproto::decode_guest_header(bytes);
                body.resize(header.body_length);
                if (!read_exact(fd, body.data(), body.size())) break;
                header.body_length = reply_bytes;
                qvproto::encode_guest_header(header, reinterpret_cast<unsigned char*>(reply.data()));
                if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(reply.size())) break;
            }
            ::close(fd);
        });
    }
    ~BareEcho() { thread_.join(); }
    BareEcho(const BareEcho&) = delete;
    BareEcho& operator=(const BareEcho&) = delete;
    int client_fd() const { return client_fd_; }

private:
    int client_fd_ = -1;
    std::thread thread_;
};

// Microseconds of one trip to the agent and of one bare round trip of the same frames, taking
// turns for `length`; the median of `rounds` rounds by their ratio. Zero when a trip failed.
struct TripFigures {
    double agent_us = 0, bare_us = 0;
};

TripFigures trip_figures(GuestClient& agent, std::uint16_t command, const std::string& body, std::uint32_t flags,
                         std::uint32_t expected_status) {
    Reply probe = agent.call_raw(command, body, flags);
    if (probe.status != expected_status) {
        std::printf("trip %s: status %u (%s)\n", std::string(qvproto::guest_op_name(command)).c_str(), probe.status,
                    probe.message().c_str());
        return {};
    }
    constexpr int kRounds = 5;
    constexpr auto kRoundLength = std::chrono::milliseconds(600);
    std::vector<TurnRates> rounds;
    for (int round = 0; round < kRounds; ++round) {
        BareEcho echo(probe.body.size());
        GuestClient bare(echo.client_fd());
        bool failed = false;
        auto trip = [&](GuestClient& client) {
            Reply reply = client.call_raw(command, body, flags);
            failed = failed || reply.status == 0xFFFFFFFF;
            return !failed;
        };
        rounds.push_back(rates_taking_turns_for(kRoundLength, [&] { return trip(agent); }, [&] { return trip(bare); }));
        if (failed) return {};
    }
    auto ratio = [](const TurnRates& r) { return r.second / r.first; };
    std::sort(rounds.begin(), rounds.end(),
              [&](const TurnRates& a, const TurnRates& b) { return ratio(a) < ratio(b); });
    const TurnRates& middle = rounds[rounds.size() / 2];
    return {1e6 / middle.first, 1e6 / middle.second};
}

// OpenSSL's own SHA-256 rate in bytes per second (16 KiB blocks, one core, wall clock), or 0.
double openssl_sha256_rate() {
    FILE* out = ::popen("openssl speed -evp sha256 -bytes 16384 -seconds 2 -elapsed -mr 2>/dev/null", "r");
    if (out == nullptr) return 0;
    double rate = 0;
    char line[256];
    while (std::fgets(line, sizeof line, out) != nullptr) {
        // +F:<n>:sha256:<bytes per second>
        if (std::strncmp(line, "+F:", 3) == 0) {
            const char* last = std::strrchr(line, ':');
            if (last != nullptr) rate = std::strtod(last + 1, nullptr);
        }
    }
    ::pclose(out);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    const bool reads = only.empty() || only == "read";
    const bool hashes = only.empty() || only == "hash";
    const bool lists = only.empty() || only == "list";
    const bool trips = only.empty() || only == "trips";
    std::string reason = agent_skip_reason();
    if (!reason.empty()) {
        std::printf("bench_agent skipped: %s\n", reason.c_str());
        return 0;
    }
    std::string dir = make_temp_dir("bench");
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1200m,nr_inodes=400000") != 0) {
        std::printf("bench_agent skipped: no tmpfs\n");
        return 0;
    }
    std::string data = dir + "/vol";
    run_shell("mkdir -p '" + data + "/many'");
    if (reads || hashes) run_shell("head -c 1073741824 /dev/urandom > '" + data + "/big.bin'");
    if (lists) run_shell("cd '" + data + "/many' && seq 1 200000 | xargs touch");

    AgentOptions options;
    options.binds = {{dir, "/run/kestrelvane/vol/bench"}};
    AgentProcess agent(options);
    GuestClient client = agent.connect();
    const std::string big = "/run/kestrelvane/vol/bench/vol/big.bin";
    constexpr long long kSize = 1LL << 30, kChunk = 1 << 20;

    if (reads) {
        // One request at a time, as the engine's drive letters read.
        auto read_all = [&](ChunkReader& reader) {
            for (long long offset = 0; offset < kSize; offset += kChunk) {
                if (!reader.request(big, offset, kChunk) || reader.receive() != kChunk) std::abort();
            }
        };
        double ceiling = 0;
        {
            BareSender sender(data + "/big.bin");
            GuestClient bare(sender.client_fd());
            ChunkReader bare_reader(bare);
            ceiling = best_of(5, [&] { read_all(bare_reader); });
        }
        ChunkReader reader(client);
        double read = best_of(5, [&] { read_all(reader); });
        // The next request already sent while a reply is received: the agent's work overlaps the copy.
        double overlapped = best_of(3, [&] {
            if (!reader.request(big, 0, kChunk)) std::abort();
            for (long long offset = 0; offset < kSize; offset += kChunk) {
                if (offset + kChunk < kSize && !reader.request(big, offset + kChunk, kChunk)) std::abort();
                if (reader.receive() != kChunk) std::abort();
            }
        });
        std::printf("readFile 1 MiB chunks, 1 GiB: %.3f s (%.0f MiB/s); bare sender on the same path: %.3f s "
                    "(%.0f MiB/s); ratio %.2f (goal >= 0.90)\n",
                    read, 1024 / read, ceiling, 1024 / ceiling, ceiling / read);
        bench::ratio_row("agent readFile 1 GiB / bare sender", ceiling / read, 0.90,
                         bench::printed("bare sender %.0f MiB/s", 1024 / ceiling));
        std::printf("readFile 1 MiB chunks, 1 GiB, two requests in flight: %.3f s (%.0f MiB/s); ratio to the bare "
                    "sender %.2f\n",
                    overlapped, 1024 / overlapped, ceiling / overlapped);
    }
    if (hashes) {
        // Taking turns, so both see the same load.
        double hash = 1e30, openssl_rate = 0;
        for (int round = 0; round < 3; ++round) {
            openssl_rate = std::max(openssl_rate, openssl_sha256_rate());
            hash = std::min(hash, seconds_of([&] {
                               if (client.call(op(GuestOp::hashFile), {{"path", big}}).status != 0) std::abort();
                           }));
        }
        if (openssl_rate <= 0) {
            std::printf("hashFile 1 GiB: %.3f s (%.0f MiB/s); openssl speed gave no rate\n", hash, 1024 / hash);
        } else {
            const double openssl_mib = openssl_rate / (1 << 20);
            std::printf("hashFile 1 GiB: %.3f s (%.0f MiB/s); openssl speed sha256, 16 KiB blocks: %.0f MiB/s; ratio "
                        "%.2f (goal >= 0.90)\n",
                        hash, 1024 / hash, openssl_mib, 1024 / hash / openssl_mib);
            bench::ratio_row("agent hashFile 1 GiB / openssl sha256", 1024 / hash / openssl_mib, 0.90,
                             bench::printed("openssl %.0f MiB/s", openssl_mib));
        }
    }
    if (lists) {
        double ls = best_of(3, [&] { run_shell("ls -lU '" + data + "/many' >/dev/null"); });
        long long listed = 0;
        double list = best_of(3, [&] {
            listed = 0;
            long long offset = 0;
            for (;;) {
                Reply r = client.call(op(GuestOp::listDirectoryDetailed),
                                      {{"path", "/run/kestrelvane/vol/bench/vol/many"},
                                       {"offset", std::to_string(offset)},
                                       {"limit", "4096"}});
                if (r.status != 0) std::abort();
                // Only the paging line is looked at; every other line is one entry.
                std::size_t lines = static_cast<std::size_t>(std::count(r.body.begin(), r.body.end(), '\n'));
                std::size_t paging = r.body.rfind("more=1&next_offset=");
                if (paging != std::string::npos && (paging == 0 || r.body[paging - 1] == '\n')) {
                    listed += static_cast<long long>(lines) - 1;
                    offset = std::stoll(r.body.substr(paging + 19));
                } else {
                    listed += static_cast<long long>(lines);
                    break;
                }
            }
        });
        std::printf("listDirectoryDetailed %lld entries paged by 4096: %.3f s; ls -lU: %.3f s; %.2f of its time "
                    "(goal <= 0.70)\n",
                    listed, list, ls, list / ls);
        bench::table_row("agent listDirectoryDetailed time / ls -lU", bench::printed("%.2f", list / ls), "<= 0.70",
                         bench::printed("ls -lU %.3f s", ls), list / ls <= 0.70);
    }
    if (trips) {
        // As a drive letter makes a small file: is the name there, then write its bytes; its
        // requests ask for brief replies.
        const std::string file = "/run/kestrelvane/vol/bench/vol/small.txt";
        std::string write_body = encode_form({{"offset", "0"}, {"path", file}, {"truncate", "0"}}) + "\n\nsmall file\n";
        const TripFigures write = trip_figures(client, op(GuestOp::writeFile), write_body,
                                               qvproto::kGuestFlagRaw | qvproto::kGuestFlagBrief, 0);
        const TripFigures stat = trip_figures(
            client, op(GuestOp::statItem), encode_form({{"path", "/run/kestrelvane/vol/bench/vol/no-such-file"}}),
            qvproto::kGuestFlagForm | qvproto::kGuestFlagBrief, ENOENT);
        for (const auto& [name, figures] :
             {std::pair{"writeFile of 11 bytes", write}, std::pair{"statItem of a missing name", stat}}) {
            if (figures.bare_us <= 0) {
                std::printf("guest trip, %s: failed\n", name);
                continue;
            }
            std::printf("guest trip, %s: %.1f us; the same frames' bare round trip: %.1f us; %.2fx (goal <= 3)\n",
                        name, figures.agent_us, figures.bare_us, figures.agent_us / figures.bare_us);
            bench::table_row(std::string("agent trip, ") + name + " / bare socket round trip",
                             bench::printed("%.2fx", figures.agent_us / figures.bare_us), "<= 3.00",
                             bench::printed("bare %.1f us", figures.bare_us),
                             figures.agent_us / figures.bare_us <= 3.0);
        }
    }
    agent.stop();
    ::umount2(dir.c_str(), MNT_DETACH);
    run_shell("rm -rf '" + dir + "'");
    return 0;
}
