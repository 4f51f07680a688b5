#include "guest/agent/core/host_addresses.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace vellumd {

namespace {

constexpr std::size_t kListSize = 1024;

void list_ipv4_addresses(char* all, std::size_t size, char* first, std::size_t first_size) {
    all[0] = 0;
    first[0] = 0;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return;
    std::size_t used = 0;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
        if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) == nullptr) continue;
        if (first[0] == 0) std::snprintf(first, first_size, "%s", text);
        int n = std::snprintf(all + used, size - used, "%s%s", used > 0 ? "," : "", text);
        if (n < 0 || used + static_cast<std::size_t>(n) >= size) break;
        used += static_cast<std::size_t>(n);
    }
    ::freeifaddrs(list);
}

// The kernel queues its notice of an address or link change on this socket before the call that
// made the change returns, so a reply built after that call always sees the notice and lists
// again. Without the socket every reply lists.
struct AddressList {
    std::mutex lock;
    bool tried = false;
    int watch = -1;
    bool listed = false;
    char all[kListSize] = "";
    char first[INET_ADDRSTRLEN] = "";

    void open_watch() {
        tried = true;
        int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (fd < 0) return;
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            return;
        }
        watch = fd;
    }

    // True when a notice arrived (or notices were lost) since the last look; an unreadable
    // socket is given up, and every reply lists from then on.
    bool changed() {
        bool any = false;
        alignas(nlmsghdr) char buffer[8192];
        for (;;) {
            ssize_t n = ::recv(watch, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                any = true;
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
            if (n < 0 && errno == ENOBUFS) {  // the queue overflowed: notices were dropped
                any = true;
                continue;
            }
            ::close(watch);
            watch = -1;
            return true;
        }
    }
};

// Never destroyed: replies may still be built while static objects are torn down.
AddressList& addresses = *new AddressList;

}  // namespace

void current_ipv4_addresses(char* all, std::size_t size, char* first, std::size_t first_size) {
    std::lock_guard guard(addresses.lock);
    if (!addresses.tried) addresses.open_watch();
    if (addresses.watch < 0) {
        list_ipv4_addresses(all, size, first, first_size);
        return;
    }
    if (addresses.changed() || !addresses.listed) {
        list_ipv4_addresses(addresses.all, sizeof addresses.all, addresses.first, sizeof addresses.first);
        addresses.listed = true;
    }
    std::snprintf(all, size, "%s", addresses.all);
    std::snprintf(first, first_size, "%s", addresses.first);
}

}  // namespace vellumd
