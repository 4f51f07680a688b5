// The client side of the app's read-only window probe (KESTRELVANE_UI_PROBE): one JSON line out,
// one back, over its Unix socket; and where an item stands, as the probe describes it.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <filesystem>
#include <optional>

namespace apps::testing {

// Where an item stands on the screen, and the values asked for with it.
struct ItemBox {
    int x = 0, y = 0, w = 0, h = 0;
    bool visible = false;
    bool enabled = false;
    QJsonObject values;
    int centre_x() const { return x + w / 2; }
    int centre_y() const { return y + h / 2; }
};

class ProbeClient {
  public:
    ProbeClient() = default;
    ProbeClient(const ProbeClient&) = delete;
    ProbeClient& operator=(const ProbeClient&) = delete;
    ~ProbeClient() { close_socket(); }

    bool connect_to(const std::filesystem::path& path) {
        close_socket();
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
        close_socket();
        return false;
    }
    bool connected() const { return fd_ >= 0; }

    // Nothing when the app is gone.
    std::optional<QJsonObject> ask(const QJsonObject& request) {
        if (fd_ < 0) return std::nullopt;
        QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
        for (qsizetype sent = 0; sent < line.size();) {
            ssize_t n = ::send(fd_, line.constData() + sent, static_cast<std::size_t>(line.size() - sent), MSG_NOSIGNAL);
            if (n <= 0) return close_socket(), std::nullopt;
            sent += n;
        }
        QByteArray answer;
        char c = 0;
        while (true) {
            ssize_t n = ::recv(fd_, &c, 1, 0);
            if (n <= 0) return close_socket(), std::nullopt;
            if (c == '\n') break;
            answer.append(c);
        }
        return QJsonDocument::fromJson(answer).object();
    }

  private:
    void close_socket() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd_ = -1;
};

}  // namespace apps::testing
