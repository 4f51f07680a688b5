// startJob kind ddrescue: images a failing disk into the host share, keeping a map to resume from.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/files/host_share.hpp"
#include "guest/agent/jobs/imaging_maps.hpp"
#include "guest/agent/jobs/job_kinds.hpp"
#include "guest/agent/jobs/jobs.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;

namespace {

// Creates the image or extends it to the device's size without truncating, so data rescued by an
// earlier pass survives. O_NOFOLLOW refuses a symbolic link as the last path component.
int preallocate_image(const char* image, long long size) {
    int fd = ::open(image, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        int rc = errno != 0 ? errno : EIO;
        set_reply_text("create %s failed: %s", image, std::strerror(rc));
        return rc;
    }
    struct stat st {};
    int rc = 0;
    // Only a shorter file is resized; one of equal or greater length is left alone. ftruncate
    // extends without writing data, so this is quick even for a large disk.
    if (::fstat(fd, &st) != 0 || (st.st_size < size && ::ftruncate(fd, size) != 0)) {
        rc = errno != 0 ? errno : EIO;
        set_reply_text("sizing %s failed: %s", image, std::strerror(rc));
    }
    ::close(fd);
    return rc;
}

}  // namespace

// Validates the request, prepares the image and the working map, then starts ddrescue. The share's
// map is not passed to the tool; it is copied to a working map first and registered for upkeep
// after the start.
int start_ddrescue_job(RequestContext& request, GuestReply& reply) {
    const char* device = form_value(request, "device");
    const char* image = form_text(request, "image");
    const char* mapfile = form_text(request, "mapfile");
    if (!is_block_device(device) || image == nullptr || mapfile == nullptr || std::strcmp(image, mapfile) == 0) {
        set_reply_text("ddrescue requires a block device, an image path and a separate mapfile path");
        return EINVAL;
    }
    // Both paths are checked before any folder or file is created for them.
    int rc = require_in_host_share("image", image);
    if (rc == 0) rc = require_in_host_share("mapfile", mapfile);
    if (rc != 0) return rc;
    const char* preset = form_text(request, "preset");
    if (preset == nullptr) preset = "fast";
    bool fast = std::strcmp(preset, "fast") == 0;
    bool scrape = std::strcmp(preset, "scrape") == 0;
    if (!fast && !scrape && std::strcmp(preset, "custom") != 0) {
        set_reply_text("unknown ddrescue preset %s", preset);
        return EINVAL;
    }
    // This size serves three purposes: the length of the preallocated image, the span a whole map
    // must cover, and the size reported in the reply.
    long long size = 0;
    rc = device_byte_size(device, size);
    if (rc != 0) return rc;
    if (size < 1) return EIO;
    for (const char* path : {image, mapfile}) {
        rc = make_parents_in_host_share(path);
        if (rc != 0) {
            set_reply_text("mkdir %s failed: %s", path, std::strerror(rc));
            return rc;
        }
    }
    if (form_flag(request, "preallocate", true)) {
        rc = preallocate_image(image, size);
        if (rc != 0) return rc;
    }
    const char* retries = form_text(request, "retries");
    const char* skip_size = form_text(request, "skip_size");
    const char* timeout = form_text(request, "timeout");
    const char* input_position = form_text(request, "input_position");
    const char* copy_size = form_text(request, "size");
    for (const char* value : {retries, skip_size, timeout, input_position, copy_size}) {
        if (value != nullptr && !valid_size_suffix(value)) {
            set_reply_text("invalid ddrescue parameter %s", value);
            return EINVAL;
        }
    }

    // argv points into these strings, so they must stay alive and unchanged until spawn_job has
    // been called. At most five of the eight are used.
    std::string options[8];
    int count = 0;
    // Presets fill in only what the request left out: scrape retries three times, fast skips by
    // 64Ki, and custom adds nothing. A retries value of 5 with scrape therefore stays 5.
    if (scrape && retries == nullptr) retries = "3";
    if (fast && skip_size == nullptr) skip_size = "64Ki";
    if (retries != nullptr) options[count++] = std::string("--retry-passes=") + retries;
    if (skip_size != nullptr) options[count++] = std::string("--skip-size=") + skip_size;
    if (timeout != nullptr) options[count++] = std::string("--timeout=") + timeout;
    if (input_position != nullptr) options[count++] = std::string("--input-position=") + input_position;
    if (copy_size != nullptr) options[count++] = std::string("--size=") + copy_size;
    // The fullest command has 3 fixed words, 4 flags, 5 options and 4 words from "--" on, so 16
    // and the closing null fit.
    const char* argv[20];
    int n = 0;
    for (const char* word : {"ddrescue", "--mapfile-interval=5", "-q"}) argv[n++] = word;
    if (form_flag(request, "direct", true)) argv[n++] = "-d";
    // Leaves out the scraping phase, the slow sector-by-sector reading of damaged areas.
    if (fast) argv[n++] = "-n";
    // Areas a cut-off pass gave up on are read again in large reads, not trimmed sector by sector.
    if (form_flag(request, "try_again", false)) argv[n++] = "-A";
    for (int i = 0; i < count; ++i) argv[n++] = options[i].c_str();
    if (form_flag(request, "reverse", false)) argv[n++] = "--reverse";
    // A named variable because argv keeps a pointer into it; a temporary would be gone before the
    // spawn.
    const std::string working_map = working_map_path(current_job());
    // ddrescue expects input, output and map in this order, and "--" keeps a path from being read
    // as an option.
    for (const char* path : {"--", device, image, working_map.c_str()}) argv[n++] = path;
    argv[n] = nullptr;
    // Never under a running job: its tool is writing the working map.
    rc = refuse_running_job();
    // Deletes the slot's previous working map and copies the share's map in, so the tool resumes
    // from there.
    if (rc == 0) rc = prepare_working_map(current_job(), mapfile);
    if (rc != 0) return rc;
    // Read before the tool starts, to record what the share already holds. It is empty when that
    // map is missing or torn, and a later refresh compares against it to avoid rewriting an
    // identical map.
    std::string whole_map = read_whole_imaging_map(mapfile, size);
    rc = spawn_job("ddrescue", image, argv, nullptr, nullptr, nullptr, 0);
    if (rc != 0) return rc;
    record_job_device(device);
    // Registered only once the job has started, so a failed start leaves no new entry whose map
    // would be refreshed.
    keep_job_map(current_job(), mapfile, size, std::move(whole_map));

    ReplyBuffer buffer;
    bool first = true;
    bool ok = append_pair(buffer, first, reply_head::message, "job started") &&
              append_pair(buffer, first, "preset", preset) && append_pair(buffer, first, "image", image) &&
              append_pair(buffer, first, "mapfile", mapfile) && append_int_pair(buffer, first, "size", size);
    return take_reply_body(reply, buffer, ok);
}

}  // namespace vellumd
