// A stand-in guest agent for the VM life-cycle tests: answers on vsock port 4040 with real
// guest frames, as told by /scenario (one key=value a line):
//   listen=0                do not listen at all (a guest that never answers)
//   die=TEXT                write TEXT on the console and end at once (a guest that panics)
//   prepare_status=N        prepareStorage fails with status N ...
//   prepare_message=TEXT    ... and this message
//   status_status=N         status fails with status N (message "status refused")
//   api_version=TEXT        the status reply's api_version; no line: the field is left out
//   exit_after_status=1     the guest ends (and its VM stops) once status is answered
// Every request is reported on the console. A ping whose body is "wrong-id" is answered with
// another request id; any other ping gets "pong".
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qvproto/guest_frame.hpp"

namespace {

std::map<std::string, std::string> scenario;

void say(const std::string& line) {
    std::string text = "scripted guest: " + line + "\n";
    (void)!write(1, text.data(), text.size());
}

bool read_all(int fd, void* data, std::size_t size) {
    auto* p = static_cast<unsigned char*>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

bool reply(int fd, const qvproto::GuestFrameHeader& request, std::uint32_t status,
           std::uint32_t flags, const std::string& body, std::uint32_t request_id) {
    qvproto::GuestFrameHeader h;
    h.command = request.command;
    h.request_id = request_id;
    h.status_code = status;
    h.flags = flags;
    h.body_length = body.size();
    std::string frame(qvproto::kGuestHeaderSize, '\0');
    qvproto::encode_guest_header(h, reinterpret_cast<unsigned char*>(frame.data()));
    return write_all(fd, frame + body);
}

std::uint32_t number(const std::string& key) {
    auto it = scenario.find(key);
    return it == scenario.end()
               ? 0
               : static_cast<std::uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
}

void serve(int fd) {
    for (;;) {
        unsigned char header[qvproto::kGuestHeaderSize];
        if (!read_all(fd, header, sizeof header)) break;
        const qvproto::GuestFrameHeader h = qvproto::decode_guest_header(header);
        if (!qvproto::guest_header_valid(h) || h.body_length > 65536) break;
        std::string body(h.body_length, '\0');
        if (!read_all(fd, body.data(), body.size())) break;
        say("request " + std::to_string(h.command) + " flags " + std::to_string(h.flags) +
            " body " + body);
        bool sent = false;
        const auto op = static_cast<qvproto::GuestOp>(h.command);
        if (op == qvproto::GuestOp::prepareStorage) {
            if (std::uint32_t status = number("prepare_status"))
                sent = reply(fd, h, status, 0, scenario["prepare_message"], h.request_id);
            else
                sent = reply(fd, h, 0, 1, "prepared=1", h.request_id);
        } else if (op == qvproto::GuestOp::status) {
            std::string form = "max_body=1064960";
            if (auto it = scenario.find("api_version"); it != scenario.end())
                form = "api_version=" + it->second + "&" + form;
            if (std::uint32_t status = number("status_status"))
                sent = reply(fd, h, status, 0, "status refused", h.request_id);
            else
                sent = reply(fd, h, 0, 1, form, h.request_id);
            if (scenario["exit_after_status"] == "1") {
                say("ending");
                _exit(0);
            }
        } else if (op == qvproto::GuestOp::ping) {
            sent =
                reply(fd, h, 0, 0, "pong", body == "wrong-id" ? h.request_id + 1000 : h.request_id);
        } else {
            sent = reply(fd, h, 95, 0, "not scripted", h.request_id);
        }
        if (!sent) break;
    }
    close(fd);
}

}  // namespace

int main() {
    std::ifstream file("/scenario");
    for (std::string line; std::getline(file, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) scenario[line.substr(0, eq)] = line.substr(eq + 1);
    }
    say("started");
    if (auto it = scenario.find("die"); it != scenario.end()) {
        say(it->second);
        return 1;
    }
    if (scenario["listen"] == "0") {
        for (;;) pause();
    }
    const char* dir = std::getenv("KESTRELVANE_VSOCK_DIR");
    std::string path = std::string(dir != nullptr ? dir : "/run/hvsock") + "/4040";
    int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server, 8) != 0) {
        say("listen failed");
        return 1;
    }
    say("listening");
    for (;;) {
        int client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client >= 0) std::thread(serve, client).detach();
    }
}
