/*
 * Checks the volume chosen by the mount options and looks up a label through an external tool.
 * resolve_apfs_volume parses the options, walks the container and compares the wanted number with
 * the slot index recorded by the reader. apfs_label_name works on its own and writes the name only
 * after finding a nonempty label.
 */
#include "guest/agent/storage/apfs_volumes.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "guest/agent/core/agent.hpp"
#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/storage/apfs_reader.hpp"

namespace vellumd {

int resolve_apfs_volume(const char* device, const char* options) {
    char copy[4096];
    // strtok_r writes into its input, so it works on a copy; null options become an empty string
    // and select volume 0.
    std::snprintf(copy, sizeof copy, "%s", options != nullptr ? options : "");
    unsigned long wanted = 0;
    char* save = nullptr;
    for (char* piece = strtok_r(copy, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
        if (std::strncmp(piece, "vol=", 4) != 0) continue;
        const char* digits = piece + 4;
        std::size_t n = std::strlen(digits);
        bool ok = n >= 1;
        unsigned long value = 0;
        for (std::size_t i = 0; ok && i < n; ++i) {
            ok = digits[i] >= '0' && digits[i] <= '9';
            value = value * 10 + static_cast<unsigned long>(digits[i] - '0');
            // Testing after each digit stops before the value can overflow: "vol=07" gives 7,
            // "vol=100" fails at its third digit.
            ok = ok && value <= 99;
        }
        if (!ok) {
            set_reply_text("invalid APFS volume option %s", piece);
            return EINVAL;
        }
        // A later vol= replaces an earlier one.
        wanted = value;
    }
    ApfsVolumeInfo* volumes = nullptr;
    int count = 0;
    // A container that cannot be walked is not refused here; the caller gets 0.
    if (walk_apfs_container(device, volumes, count) != 0) return 0;
    int rc = ENOENT;
    for (int i = 0; i < count; ++i) {
        if (volumes[i].index != wanted) continue;
        rc = 0;
        if (volumes[i].encrypted != 0) {
            set_reply_text("encrypted APFS volume: unlock it on a Mac first (%s volume %lu \"%s\")", device, wanted,
                           volumes[i].name);
            rc = EPERM;
        }
        break;
    }
    std::free(volumes);
    if (rc == ENOENT) set_reply_text("the APFS container on %s has no volume %lu", device, wanted);
    return rc;
}

void apfs_label_name(const char* device, char (&name)[256]) {
    const char* argv[] = {"/usr/sbin/apfs-label", device, nullptr};
    char output[4096];
    if (run_command(argv, nullptr, 0, 5000, output, sizeof output) != 0) return;
    const char* tab = std::strchr(output, '\t');
    if (tab == nullptr) return;
    ++tab;
    std::size_t n = std::strcspn(tab, "\r\n");
    if (n == 0) return;
    if (n > 255) n = 255;
    std::memcpy(name, tab, n);
    name[n] = 0;
}

}  // namespace vellumd
