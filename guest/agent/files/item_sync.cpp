#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/files/handlers.hpp"
#include "guest/agent/files/served_paths.hpp"

namespace vellumd {

// What a flush through a drive letter promises: the file (or, for a volume flush, the whole
// file system) is on its disk before the answer. The guest's page cache would otherwise keep
// it until the next writeback, and a crash of the host side loses it.
int op_sync_item(RequestContext& request, GuestReply& reply) {
    const char* path = form_text(request, "path");
    if (path == nullptr) {
        set_reply_text("sync_item requires path");
        return EINVAL;
    }
    bool volume = parse_int_clamped(form_value(request, "volume"), 0, 0, 1) == 1;
    bool data_only = parse_int_clamped(form_value(request, "data_only"), 0, 0, 1) == 1;
    int raw_fd = -1;
    int rc = open_for_create(path, O_RDONLY | O_NOCTTY | O_NONBLOCK, 0, nullptr, false, raw_fd);
    if (rc != 0) return rc;
    FdOwner fd(raw_fd);
    int result = volume ? ::syncfs(fd.fd) : data_only ? ::fdatasync(fd.fd) : ::fsync(fd.fd);
    if (result != 0) {
        rc = error_or_eio();
        set_reply_text("%s %s failed: %s", volume ? "syncfs" : data_only ? "fdatasync" : "fsync", path,
                       std::strerror(rc));
        return rc;
    }
    set_reply_text("synced %s", path);
    return reply_path_message(reply, volume ? "volume synced" : "item synced", path);
}

}  // namespace vellumd
