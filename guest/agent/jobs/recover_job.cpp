// startJob kind recover: runs the guest recovery program (undelete or carve) into a result image.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/image_attach.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/jobs/job_kinds.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;

namespace {

constexpr const char* kRecoveryProgram = "/usr/libexec/kestrelvane/kestrelvane-recover";
// Bounds for the result image's size: anything smaller is raised to 256 MiB, and a requested size
// is capped at kImageSizeCap.
constexpr long long kMinimumImage = 256LL << 20;
constexpr long long kImageSizeCap = (1LL << 61) - 1;

// Allows lowercase letters, digits and commas only. An empty string passes, which means the same
// to the program as no types at all, since both are sent as "".
bool valid_types(const char* types) {
    for (const char* p = types; *p != 0; ++p) {
        if (!((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == ',')) return false;
    }
    return true;
}

// Zero counts as not given, so an image_size of 0 falls back to the size derived from the device.
bool positive_decimal(const char* text, long long& value) {
    return parse_byte_number(text, value) && value > 0;
}

// Zeroes the key on every path out of the start.
struct KeyBytes {
    // explicit_bzero is used because a plain memset on an object about to die may be optimised
    // away.
    unsigned char bytes[64] = {};
    bool present = false;
    ~KeyBytes() { explicit_bzero(bytes, sizeof bytes); }
};

}  // namespace

// Validates the request, settles the image size, and hands the recovery program its settings as
// arguments and the key through standard input. The checks run before spawn_job, so a refused
// request leaves the slot's job record alone.
int start_recover_job(RequestContext& request, GuestReply& reply) {
    const char* mode = form_value(request, "mode");
    const char* device = form_value(request, "device");
    const char* image = form_text(request, "image");
    bool mode_ok = mode != nullptr && (std::strcmp(mode, "undelete") == 0 || std::strcmp(mode, "carve") == 0);
    if (!mode_ok || !is_block_device(device) || image == nullptr) {
        set_reply_text("recover requires mode undelete or carve, a block device and a result image");
        return EINVAL;
    }
    int rc = require_in_host_share("image", image);
    if (rc != 0) return rc;
    const char* resume_text = form_text(request, "resume");
    bool resume = resume_text != nullptr && std::strcmp(resume_text, "1") == 0;
    bool carve = std::strcmp(mode, "carve") == 0;
    struct stat st {};
    // An existing but empty file counts as no data: it can be the target of a new run, but it
    // cannot be resumed.
    bool image_has_data = ::stat(image, &st) == 0 && st.st_size > 0;
    if (image_has_data && !resume) {
        set_reply_text("%s already exists", image);
        return EEXIST;
    }
    // Resuming needs both an image with content and carve mode; undelete always starts afresh.
    if (resume && (!image_has_data || !carve)) {
        set_reply_text("resume needs the result image of a cancelled carve");
        return EINVAL;
    }
    const char* types = form_text(request, "types");
    if (types != nullptr && !valid_types(types)) {
        set_reply_text("bad file types %s", types);
        return EINVAL;
    }
    long long device_size = 0;
    rc = device_byte_size(device, device_size);
    if (rc != 0) return rc;
    if (device_size == 0) return EIO;
    long long image_size = 0;
    if (positive_decimal(form_value(request, "image_size"), image_size)) {
        if (image_size > kImageSizeCap) image_size = kImageSizeCap;
    } else {
        // One eighth more than the device: 8 GiB gives 9 GiB. A 100 MiB device gives 112.5 MiB,
        // which the minimum below raises to 256 MiB.
        image_size = device_size + device_size / 8;
    }
    if (image_size < kMinimumImage) image_size = kMinimumImage;
    const char* freespace_text = form_text(request, "freespace");
    // Asking for free space together with undelete is not an error; the option is simply left off.
    bool free_space = carve && freespace_text != nullptr && std::strcmp(freespace_text, "1") == 0;
    KeyBytes key;
    rc = parse_image_key(request, key.bytes, key.present);
    if (rc != 0) return rc;

    std::string size_text = std::to_string(image_size);
    // The arguments are positional, so an unused one is passed as an empty string to keep the
    // later ones in place. Only the word "key" appears here, because a command line can be read by
    // other processes; the key bytes travel through the pipe.
    const char* argv[] = {kRecoveryProgram,
                          mode,
                          device,
                          image,
                          size_text.c_str(),
                          types != nullptr ? types : "",
                          resume ? "resume" : "",
                          key.present ? "key" : "",
                          free_space ? "freespace" : "",
                          nullptr};
    rc = spawn_job("recover", image, argv, nullptr, nullptr, key.present ? key.bytes : nullptr,
                   key.present ? sizeof key.bytes : 0);
    // Wiped as soon as spawn_job has written it instead of at the end of the function; the
    // destructor covers the earlier returns.
    explicit_bzero(key.bytes, sizeof key.bytes);
    if (rc != 0) return rc;
    record_job_device(device);
    // For a carve of free space with a key the text reads "recover (carve, free space, encrypted)
    // started from", followed by device and image.
    set_reply_text("recover (%s%s%s) started from %s into %s", mode, free_space ? ", free space" : "",
                   key.present ? ", encrypted" : "", device, image);

    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, "job started") &&
              append_pair(buffer, first, "encrypted", key.present ? "1" : "0") && handle_status(buffer) == 0;
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
