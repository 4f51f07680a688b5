/*
 * Attaches image files from the host share as loop devices, optionally through a decrypting
 * device-mapper map, and attaches windows of existing block devices as loop devices of their own.
 * One request handler picks the action. Images live in attached_images and windows in
 * derived_devices, and an entry is added only after its devices exist, so a failed attach leaves
 * no entry. Detaching works on images alone and goes in the reverse order, map before loop device.
 * Attach, detach, refresh and list all answer with the current image list.
 */
#include "guest/agent/devices/image_attach.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/host_share_paths.hpp"
#include "guest/agent/core/own_file_systems.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/dm_nodes.hpp"
#include "guest/agent/devices/loop_devices.hpp"
#include "guest/agent/devices/nested_tables.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace attached_image = qvproto::attached_image;

namespace {

// The key lives here only while it is needed and is wiped on every path.
struct ImageKey {
    // Holds 64 raw bytes; present tells whether the request carried a key, since the zeroed bytes
    // alone cannot.
    unsigned char bytes[64];
    bool present = false;
    ImageKey() { explicit_bzero(bytes, sizeof bytes); }
    // Copying is deleted because a second copy would be missed when this one is wiped.
    ImageKey(const ImageKey&) = delete;
    ImageKey& operator=(const ImageKey&) = delete;
    ~ImageKey() { wipe(); }
    // explicit_bzero is used because a plain memset on memory that is not read again may be
    // optimised away. Wiping twice is harmless, so an early call and the destructor can both run.
    void wipe() { explicit_bzero(bytes, sizeof bytes); }
};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Builds one record per image, with the size in bytes taken from the loop device's 512-byte
// sectors: 2048 sectors give 1048576. The mapped field appears only for an image opened with a
// key. The first failed append ends the loop, and take_reply_body receives that result in ok.
int image_list_reply(GuestReply& reply) {
    ReplyBuffer body;
    bool ok = true;
    for (int i = 0; ok && i < attached_image_count; ++i) {
        const AttachedImage& image = attached_images[i];
        ReplyBuffer line;
        bool first = true;
        char device[kPathSize];
        std::snprintf(device, sizeof device, "/dev/%s", image.loop);
        char size[32];
        std::snprintf(size, sizeof size, "%llu", device_sectors(image.loop) * 512);
        ok = append_pair(line, first, attached_image::kind, "image") &&
             append_pair(line, first, attached_image::device, device) &&
             append_pair(line, first, attached_image::path, image.path) &&
             append_pair(line, first, attached_image::size, size);
        if (ok && image.mapped[0] != 0) {
            char mapped[kPathSize];
            std::snprintf(mapped, sizeof mapped, "/dev/mapper/%s", image.mapped);
            ok = append_pair(line, first, attached_image::mapped, mapped);
        }
        ok = ok && append_record_line(body, line.data, line.length);
    }
    if (ok && body.length == 0) ok = reply_buffer_append(body, "", 0);
    return take_reply_body(reply, body, ok);
}

int attach(const RequestContext& request, GuestReply& reply) {
    const char* path = form_value(request, "path");
    int rc = require_in_host_share("image", path);
    if (rc != 0) return rc;
    struct stat st {};
    if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) {
        set_reply_text("%s is not a regular file", path);
        return ENOENT;
    }
    // Attaching the same path again makes no second device and answers with the list; a key sent
    // with such a request is not looked at.
    for (int i = 0; i < attached_image_count; ++i) {
        if (std::strcmp(attached_images[i].path, path) == 0) return image_list_reply(reply);
    }
    // Both limits are checked before any device is made, so these refusals have nothing to undo. A
    // path that was cut to fit would also no longer match in the comparison above.
    if (attached_image_count >= kMaxAttachedImages) return ENOSPC;
    if (std::strlen(path) >= sizeof attached_images[0].path) return ENAMETOOLONG;
    ImageKey key;
    rc = parse_image_key(request, key.bytes, key.present);
    if (rc != 0) return rc;
    char loop[kPathSize];
    rc = attach_loop_device(path, true, !key.present, 0, 0, loop);
    if (rc != 0) {
        set_reply_text("attach %s failed: %s", path, std::strerror(rc));
        return rc;
    }
    // Skips "/dev/", as the table keeps bare kernel names.
    const char* loop_name = loop + 5;
    char mapped[48] = "";
    // The prefix is 9 characters long, so the loop name is copied in at offset 9: /dev/loop3
    // becomes qvresult_loop3. Loop names are unique among attached devices, and so are the map
    // names made from them.
    if (key.present) {
        copy_text(mapped, sizeof mapped, "qvresult_");
        copy_text(mapped + 9, sizeof mapped - 9, loop_name);
        // The key goes to cryptsetup on standard input, so it does not show up in the process
        // list. Its 64 bytes are the 512 bits that --key-size names. Plain mode has no header to
        // check a key against, so a wrong key still opens and the map then reads as noise.
        const char* argv[] = {"cryptsetup", "open",          "--readonly",   "--type", "plain",
                              "--cipher",   "aes-xts-plain64", "--key-size", "512",    "--keyfile-size",
                              "64",         "--key-file",    "-",            loop,     mapped,
                              nullptr};
        char output[4096];
        int status = run_command(argv, key.bytes, sizeof key.bytes, 0, output, sizeof output);
        // Wiped as soon as cryptsetup has returned, before the result is looked at, rather than at
        // the end of the function.
        key.wipe();
        if (status != 0) {
            set_reply_text("cryptsetup open of %s failed: %s", loop, output);
            detach_loop_device(loop);
            return cryptsetup_status(status);
        }
        // The image is read through /dev/mapper/<name>: without udev the agent may have to make it.
        rc = ensure_dm_node(mapped);
        // Undone in reverse order: the map holds the loop device, so it is closed before the loop
        // device is detached. The node is removed after the close, because remove_stale_dm_node
        // leaves a node alone while its map is live.
        if (rc != 0) {
            set_reply_text("no device node /dev/mapper/%s: %s", mapped, std::strerror(rc));
            const char* close[] = {"cryptsetup", "close", mapped, nullptr};
            run_command(close, nullptr, 0, 0, output, sizeof output);
            remove_stale_dm_node(mapped);
            detach_loop_device(loop);
            return rc;
        }
    }
    // From here on nothing fails before the entry is complete, so the count can go up at once.
    AttachedImage& entry = attached_images[attached_image_count++];
    copy_text(entry.loop, sizeof entry.loop, loop_name);
    std::snprintf(entry.path, sizeof entry.path, "%s", path);
    std::snprintf(entry.mapped, sizeof entry.mapped, "%s", mapped);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    set_read_only_with_holders(true, false, nullptr);
    return image_list_reply(reply);
}

// Like a byte number, but a sign is allowed and a negative offset counts as 0.
bool parse_offset(const char* text, long long& out) {
    if (text == nullptr) return false;
    bool negative = *text == '-';
    if (*text == '-' || *text == '+') ++text;
    long long value = 0;
    if (!parse_byte_number(text, value)) return false;
    // The text behind the sign must still be a number: "-512" gives 0 and "+512" gives 512, while
    // "-x" is refused. On failure out keeps its old value.
    out = negative ? 0 : value;
    return true;
}

int partition_window(const RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    const char* name = device != nullptr && std::strncmp(device, "/dev/", 5) == 0 ? device + 5 : device;
    long long offset = 0;
    bool offset_ok = parse_offset(form_value(request, "offset"), offset);
    long long size = 0;
    // A missing or unreadable size is not an error; it becomes 0, which passes the alignment test
    // below and is handed on as 0.
    if (!parse_byte_number(form_value(request, "size"), size)) size = 0;
    char root[kDeviceNameSize];
    root_device_name(root);
    struct stat st {};
    // The null test must stay first, since name is null when device is. The slash test refuses
    // nested names such as /dev/mapper/x, and the length test ensures that the parent name is
    // stored uncut. An offset of 1048576 is accepted, while 1000 is refused because it leaves 488
    // over a 512-byte sector.
    bool valid = device != nullptr && *device != 0 && ::stat(device, &st) == 0 && S_ISBLK(st.st_mode) &&
                 name[0] != 0 && std::strchr(name, '/') == nullptr && std::strlen(name) < sizeof derived_devices[0].parent &&
                 !skip_device(name, root) && offset_ok && offset % 512 == 0 && size % 512 == 0;
    if (!valid) {
        set_reply_text("partition requires a source block device and a sector-aligned offset");
        return EINVAL;
    }
    if (derived_device_count >= kMaxDerivedDevices) return ENOSPC;
    char loop[kPathSize];
    int rc = attach_loop_device(device, true, false, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(size),
                                loop);
    if (rc != 0) {
        set_reply_text("partition at %lld of %s failed: %s", offset, device, std::strerror(rc));
        return rc;
    }
    // Records which device the new loop device was cut from, both as names without "/dev/". Detach
    // searches only the image table, so it does not find this entry.
    DerivedDevice& entry = derived_devices[derived_device_count++];
    copy_text(entry.child, sizeof entry.child, loop + 5);
    std::snprintf(entry.parent, sizeof entry.parent, "%s", name);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    set_read_only_with_holders(true, false, nullptr);
    char message[kPathSize * 2 + 96];
    std::snprintf(message, sizeof message, "partition at %lld of %s attached as %s (read-only)", offset, device, loop);
    return reply_message(reply, message);
}

// Takes the loop device's path, not the mapper path. The entry leaves the table only when both the
// map and the loop device are gone, so after a failure the image is still listed and the request
// can be repeated.
int detach(const RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    int index = -1;
    if (device != nullptr && std::strncmp(device, "/dev/", 5) == 0) {
        for (int i = 0; i < attached_image_count; ++i) {
            if (std::strcmp(attached_images[i].loop, device + 5) == 0) index = i;
        }
    }
    if (index < 0) {
        set_reply_text("%s is not an attached image", device != nullptr ? device : "(none)");
        return ENOENT;
    }
    AttachedImage& image = attached_images[index];
    if (image.mapped[0] != 0) {
        const char* argv[] = {"cryptsetup", "close", image.mapped, nullptr};
        char output[4096];
        int status = run_command(argv, nullptr, 0, 0, output, sizeof output);
        if (status != 0) {
            set_reply_text("cryptsetup close %s failed: %s", image.mapped, output);
            return cryptsetup_status(status);
        }
        remove_stale_dm_node(image.mapped);
        // Cleared at once, so if detaching the loop device fails, the next try does not close a
        // map that is already gone.
        image.mapped[0] = 0;
    }
    char loop[kPathSize];
    std::snprintf(loop, sizeof loop, "/dev/%s", image.loop);
    int rc = detach_loop_device(loop);
    if (rc != 0) {
        set_reply_text("detach %s failed: %s", device, std::strerror(rc));
        return rc;
    }
    // Later entries move down one place to keep the table dense and in order; image must not be
    // used after this, as its slot now holds another entry or lies past the end.
    for (int i = index; i + 1 < attached_image_count; ++i) attached_images[i] = attached_images[i + 1];
    --attached_image_count;
    return image_list_reply(reply);
}

// Makes changes to the image files visible. LOOP_SET_CAPACITY has the loop driver take the file's
// current size, and BLKFLSBUF drops what is buffered for the device. A loop device that cannot be
// opened is passed over, and the others are still refreshed.
int refresh(GuestReply& reply) {
    for (int i = 0; i < attached_image_count; ++i) {
        char loop[kPathSize];
        format_text(loop, sizeof loop, "/dev/%s", attached_images[i].loop);
        int fd = ::open(loop, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ::ioctl(fd, LOOP_SET_CAPACITY, 0);
        ::ioctl(fd, BLKFLSBUF, 0);
        ::close(fd);
    }
    // Comes before drop_caches, which frees only clean pages and leaves dirty ones in memory.
    sync_own_file_systems();
    // The page cache of a hosted agent is the whole machine's.
    if (!hosted_mode) write_text_file("/proc/sys/vm/drop_caches", "1");
    return image_list_reply(reply);
}

}  // namespace

// Turns 128 hex digits into 64 bytes, two digits each: "3f" gives 3 * 16 + 15 = 63. No key at all
// is a success with present false and the buffer untouched, so callers must test present and not
// only the return value.
int parse_image_key(const RequestContext& request, unsigned char (&key)[64], bool& present) {
    present = false;
    const char* value = form_value(request, "key");
    if (value == nullptr || *value == 0) return 0;
    bool ok = std::strlen(value) == 128;
    for (int i = 0; ok && i < 64; ++i) {
        int high = hex_digit(value[2 * i]);
        int low = hex_digit(value[2 * i + 1]);
        ok = high >= 0 && low >= 0;
        if (ok) key[i] = static_cast<unsigned char>(high * 16 + low);
    }
    if (!ok) {
        // Digits before the bad one have already been decoded, so the partial key is cleared here.
        explicit_bzero(key, sizeof key);
        set_reply_text("a result image key is 128 hex digits");
        return EINVAL;
    }
    present = true;
    return 0;
}

// A missing or empty action means attach; an unknown one is refused with EINVAL.
int op_attach_image(RequestContext& request, GuestReply& reply) {
    const char* action = form_value(request, "action");
    if (action == nullptr || *action == 0 || std::strcmp(action, "attach") == 0) return attach(request, reply);
    if (std::strcmp(action, "partition") == 0) return partition_window(request, reply);
    if (std::strcmp(action, "detach") == 0) return detach(request, reply);
    if (std::strcmp(action, "refresh") == 0) return refresh(reply);
    if (std::strcmp(action, "list") == 0) return image_list_reply(reply);
    set_reply_text("unknown attach_image action %s", action);
    return EINVAL;
}

}  // namespace vellumd
