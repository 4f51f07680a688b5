/*
 * Answers read-only questions about storage, either from statvfs for a mounted path or by running
 * one tool from a fixed table on a block device. The request picks a table row by name and
 * supplies just the device, so it cannot add options or choose another program. The tool's exit
 * status and output go back as they are.
 */
#include "guest/agent/jobs/diagnose.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace diagnose = qvproto::diagnose;

namespace {

constexpr std::size_t kToolOutputSize = 131072;

struct DiagnoseTool {
    const char* name;
    // The longest row has six words, which leaves the seventh slot null. A row that filled all
    // seven would have no end mark for the copying loop.
    const char* argv[7];  // the device goes into the first nullptr slot
};

constexpr DiagnoseTool kTools[] = {
    {"btrfs_supers", {"btrfs", "inspect-internal", "dump-super", "-a", "-f", "--", nullptr}},
    {"md_examine", {"mdadm", "--examine", nullptr}},
    {"luks_dump", {"cryptsetup", "luksDump", "--", nullptr}},
    {"bitlk_dump", {"cryptsetup", "bitlkDump", "--", nullptr}},
};

int report_statfs(const RequestContext& request, GuestReply& reply) {
    const char* path = form_value(request, "path");
    if (path == nullptr) {
        set_reply_text("statfs %s failed", "(none)");
        return EINVAL;
    }
    struct statvfs fs {};
    if (path[0] != '/') {
        set_reply_text("statfs %s failed", path);
        return EINVAL;
    }
    // Cleared first so that a failure which sets no errno is reported as EIO and not as a stale
    // value.
    errno = 0;
    if (::statvfs(path, &fs) != 0) {
        set_reply_text("statfs %s failed", path);
        return errno != 0 ? errno : EIO;
    }
    // statvfs counts blocks in units of f_frsize, so 1000 blocks of 4096 bytes give 4096000.
    // f_bavail leaves out blocks reserved for root, which f_bfree includes.
    auto bytes = [&](unsigned long long blocks) { return static_cast<long long>(blocks * fs.f_frsize); };
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_int_pair(buffer, first, diagnose::total, bytes(fs.f_blocks)) &&
              append_int_pair(buffer, first, diagnose::available, bytes(fs.f_bavail)) &&
              append_int_pair(buffer, first, diagnose::free, bytes(fs.f_bfree));
    return take_reply_body(reply, buffer, ok);
}

}  // namespace

int op_diagnose(RequestContext& request, GuestReply& reply) {
    const char* tool = form_value(request, "tool");
    if (tool == nullptr) {
        set_reply_text("diagnose requires tool and a block device");
        return EINVAL;
    }
    // Handled before the device check because this variant takes a path and needs no device.
    if (std::strcmp(tool, "statfs") == 0) return report_statfs(request, reply);
    const char* device = form_text(request, "device");
    struct stat st {};
    // stat follows symbolic links, so a link to a block device is accepted too.
    if (device == nullptr || ::stat(device, &st) != 0 || !S_ISBLK(st.st_mode)) {
        set_reply_text("diagnose requires tool and a block device");
        return EINVAL;
    }
    const DiagnoseTool* chosen = nullptr;
    for (const DiagnoseTool& entry : kTools) {
        if (std::strcmp(entry.name, tool) == 0) chosen = &entry;
    }
    if (chosen == nullptr) {
        set_reply_text("unknown diagnose tool %s", tool);
        return EINVAL;
    }
    // Eight slots hold six words, the device and the closing null, which the zero initialization
    // provides.
    const char* argv[8] = {};
    int argc = 0;
    while (chosen->argv[argc] != nullptr) {
        argv[argc] = chosen->argv[argc];
        ++argc;
    }
    argv[argc] = device;
    std::unique_ptr<char, FreeDeleter> output(static_cast<char*>(std::malloc(kToolOutputSize)));
    if (!output) return ENOMEM;
    // A failing tool is still a result: its status becomes a field of the reply, not the
    // operation's return value.
    int status = run_command(argv, nullptr, 0, 0, output.get(), kToolOutputSize);
    set_reply_text("%s %s exit=%d", tool, device, status);
    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, diagnose::tool, tool) &&
              append_pair(buffer, first, diagnose::device, device) &&
              append_int_pair(buffer, first, diagnose::exit_code, status) &&
              append_pair(buffer, first, diagnose::output, output.get());
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
