// The benches' camera disk: an ext4 image whose root holds two camera folders of 100,000
// entries each, or as many as `--entries N` asks, and with `--larger N` a third of N entries
// for timing the figures' growth in turns within one run (sub-folders, then pictures in pairs of
// a 4000 x 3000 JPEG and a raw file).
#pragma once

#include <stdlib.h>

#include <QImage>
#include <QtGlobal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "tools/bench/loop_mount.hpp"

namespace results_bench {

namespace fs = std::filesystem;

inline std::size_t folder_entries = 100000;  // in each camera folder; set once from the arguments
inline std::size_t larger_entries = 0;        // in the larger folder; none when 0
inline constexpr const char* kLargerFolder = "101MEDIA";

// A folder opened in an order by size or time shows its first rows only once the guest read every
// entry's status: within 250 ms up to 100,000 entries, within 1 s at 300,000.
inline double sorted_first_rows_goal_ms(std::size_t entries = folder_entries) { return entries > 100000 ? 1000 : 250; }

// Takes `flag N` (or `flag=N`) out of the arguments into `into`; false when the size given is not
// a number of at least 1,000.
inline bool take_size_argument(int& argc, char** argv, const std::string& flag, std::size_t& into) {
    for (int at = 1; at < argc; ++at) {
        const char* value = nullptr;
        int used = 1;
        if (argv[at] == flag && at + 1 < argc) {
            value = argv[at + 1];
            used = 2;
        } else if (std::string(argv[at]).starts_with(flag + "=")) {
            value = argv[at] + flag.size() + 1;
        } else {
            continue;
        }
        char* end = nullptr;
        const unsigned long long entries = std::strtoull(value, &end, 10);
        if (end == value || *end != '\0' || entries < 1000) return false;
        into = static_cast<std::size_t>(entries);
        for (int rest = at; rest + used <= argc; ++rest) argv[rest] = argv[rest + used];
        argc -= used;
        return true;
    }
    return true;
}

// `--entries N`: the camera folders' size (100,000 when not given); `--larger N`: a third folder
// of N entries, timed in turns with one of the others.
inline bool take_entries_argument(int& argc, char** argv) {
    return take_size_argument(argc, argv, "--entries", folder_entries) &&
           take_size_argument(argc, argv, "--larger", larger_entries);
}

// "100,000 entries"
inline std::string entries_text(std::size_t entries = folder_entries) {
    std::string digits = std::to_string(entries);
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<std::size_t>(at), ",");
    return digits + " entries";
}
constexpr int kPictureFiles = 8;          // different photos; the other JPEGs are links to them

// A camera's photo: 4000 x 3000, shading with grain, as a JPEG of a few MB.
inline bool write_picture(const fs::path& path, int seed) {
    QImage picture(4000, 3000, QImage::Format_RGB32);
    unsigned grain = static_cast<unsigned>(seed) * 2654435761U + 1;
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) {
            grain = grain * 1103515245U + 12345U;
            const int noise = static_cast<int>((grain >> 16) % 21) - 10;
            line[x] = qRgb(std::clamp(seed * 9 % 128 + x / 32 + noise, 0, 255),
                           std::clamp(60 + y / 20 + noise, 0, 255),
                           std::clamp(seed * 13 % 200 + (x / 8 ^ y / 8) % 32 + noise, 0, 255));
        }
    }
    return picture.save(QString::fromStdString(path.string()), "JPG", 90);
}

// The volume's files: the root with two camera folders of folder_entries entries each and the larger
// one where asked (one sub-folder every 10,000 entries, then pictures in pairs of a JPEG and a raw
// file). The JPEGs are links to a few photos, so the disk stays small; the raw files are sparse.
inline bool write_tree(const fs::path& root) {
    std::vector<fs::path> photos;
    std::error_code ec;
    std::vector<std::pair<const char*, std::size_t>> folders{{"100MEDIA", folder_entries}, {"DCIM", folder_entries}};
    if (larger_entries > 0) folders.emplace_back(kLargerFolder, larger_entries);
    for (const auto& [name, entries] : folders) {
        const fs::path folder = root / name;
        fs::create_directories(folder, ec);
        for (std::size_t i = 0; i < entries && !ec; ++i) {
            const std::size_t number = 100000 + (i * 7919) % entries;
            if (i % 10000 == 0) {
                fs::create_directory(folder / ("folder " + std::to_string(number)), ec);
                continue;
            }
            const fs::path path = folder / ("DSC_" + std::to_string(number) + (i % 2 ? ".NEF" : ".JPG"));
            if (i % 2) {
                // Sizes as a camera's raw files have, holding no blocks.
                if (!std::ofstream{path}) return false;
                fs::resize_file(path, 1000 + (i * 31337) % 8000000, ec);
            } else if (photos.size() < kPictureFiles) {
                if (!write_picture(path, static_cast<int>(photos.size()))) return false;
                photos.push_back(path);
            } else {
                fs::create_hard_link(photos[i / 2 % kPictureFiles], path, ec);
            }
        }
    }
    return !ec;
}

// The ext4 disk with the tree. mkfs.ext4 -d adds a folder's entries one by one to an unindexed
// folder (hours for 100,000): the kernel writes them, on the disk mounted here for the while.
inline fs::path make_disk(const fs::path& work) {
    const fs::path image = work / "camera.img";
    const fs::path mounted = work / "mounted";
    fs::create_directories(mounted);
    // Each folder's raw files and sub-folders take an inode apiece; the JPEGs are links.
    const std::size_t inodes = std::max<std::size_t>(220000, folder_entries * 2 + larger_entries + 20000);
    const std::string make = "truncate -s " + std::to_string(1 + inodes / 220000) + "G '" + image.string() +
                             "' && mkfs.ext4 -q -F -N " + std::to_string(inodes) + " -L CAMERA '" +
                             image.string() + "' >/dev/null 2>&1 && " +
                             bench::writable_loop_mount_command(image.string(), mounted.string());
    if (std::system(make.c_str()) != 0) qFatal("cannot make the disk: %s", make.c_str());
    const bool written = write_tree(mounted);
    // A mount namespace made meanwhile by another program keeps its copy of this mount: the file
    // system outlives the unmount here with its metadata still in the journal, which the guest's
    // read-only mount cannot replay (it found the root empty). A freeze writes it in place first.
    // The loop device goes with the unmount.
    const std::string quoted = "'" + mounted.string() + "'";
    if (std::system(("fsfreeze -f " + quoted + " && fsfreeze -u " + quoted + " && umount " + quoted).c_str()) != 0 ||
        !written)
        qFatal("cannot write the disk's files (%s)", written ? "unmount failed" : "writing failed");
    return image;
}

// Where the references mount the disk read-only on the host for their while: the folder, it
// quoted for the shell, and the command that mounts it there. A loop device of its own: the one
// the disk was written through may still hold it in another program's mount namespace; it is let
// go of at once and goes with the unmount.
struct ReferenceMount {
    fs::path folder;
    std::string quoted;
    std::string attach;
};

inline ReferenceMount reference_mount(const fs::path& image) {
    ReferenceMount reference;
    reference.folder = image.parent_path() / "reference";
    fs::create_directories(reference.folder);
    reference.quoted = "'" + reference.folder.string() + "'";
    reference.attach = "dev=$(losetup -f -r --show '" + image.string() + "') && { mount -o ro,noload $dev " +
                       reference.quoted + " && losetup -d $dev || { losetup -d $dev; exit 1; }; }";
    return reference;
}

inline double median_ms(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
}

// A reference for the window's figures, timed beside them: `ls` with `options` over the camera
// folder `folder` of the disk, mounted read-only on the host for the while, on the cores `cores`
// (as "0,1"; empty: those this process may use); the median milliseconds of `runs`, after a first run that fills the caches as the
// window's folders are filled. Negative when the disk could not be mounted.
inline double ls_ms(const fs::path& image, const std::string& folder, const std::string& options,
                    const std::string& cores, int runs = 5) {
    const ReferenceMount reference = reference_mount(image);
    const std::string& quoted = reference.quoted;
    const std::string& attach = reference.attach;
    if (std::system(attach.c_str()) != 0) return -1;
    const std::string ls = (cores.empty() ? "" : "taskset -c " + cores + " ") + "ls " + options + " " + quoted + "/'" +
                           folder + "' >/dev/null";
    std::vector<double> ms;
    for (int run = 0; run <= runs; ++run) {
        const auto start = std::chrono::steady_clock::now();
        if (std::system(ls.c_str()) != 0) break;
        if (run > 0) ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    // The loop device, let go of at once above, goes with the unmount.
    if (std::system(("umount " + quoted).c_str()) != 0) std::printf("the reference mount %s stayed\n", quoted.c_str());
    if (ms.empty()) return -1;
    return median_ms(ms);
}

// The floor of a folder's first opening, timed beside it: every entry's status read on the disk
// mounted anew (read-only, on a loop device of its own) before each run, as the guest reads a
// folder of a volume it mounted anew, by `reader` (a command given the folder, printing the
// milliseconds it took) on the cores `cores`; the median milliseconds of `runs`. Negative when
// the disk could not be mounted.
inline double cold_statuses_ms(const fs::path& image, const std::string& folder, const std::string& reader,
                               const std::string& cores, int runs = 3) {
    const ReferenceMount reference = reference_mount(image);
    const std::string& quoted = reference.quoted;
    const std::string& attach = reference.attach;
    const std::string read = (cores.empty() ? "" : "taskset -c " + cores + " ") + reader + " " + quoted + "/'" +
                             folder + "'";
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        if (std::system(attach.c_str()) != 0) break;
        double took = -1;
        if (FILE* out = ::popen(read.c_str(), "r")) {
            if (std::fscanf(out, "%lf", &took) != 1) took = -1;
            if (::pclose(out) != 0) took = -1;
        }
        // The loop device, let go of at once above, goes with the unmount.
        if (std::system(("umount " + quoted).c_str()) != 0) {
            std::printf("the reference mount %s stayed\n", quoted.c_str());
            break;
        }
        if (took < 0) break;
        ms.push_back(took);
    }
    if (ms.empty()) return -1;
    return median_ms(ms);
}

// A reference for a sort's figure, timed beside it: the folder's entries (name and size) read from
// the disk mounted read-only on the host, then put in order of size by std::sort in this process,
// each run on a fresh copy; the median milliseconds of `runs`. Negative when the disk could not be
// mounted or read.
inline double std_sort_by_size_ms(const fs::path& image, const std::string& folder, int runs = 5) {
    const ReferenceMount reference = reference_mount(image);
    const fs::path& mounted = reference.folder;
    const std::string& quoted = reference.quoted;
    const std::string& attach = reference.attach;
    if (std::system(attach.c_str()) != 0) return -1;
    std::vector<std::pair<std::uintmax_t, std::string>> rows;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(mounted / folder, ec))
        rows.emplace_back(entry.is_directory(ec) ? 0 : entry.file_size(ec), entry.path().filename().string());
    const bool read = !ec && !rows.empty();
    if (std::system(("umount " + quoted).c_str()) != 0) std::printf("the reference mount %s stayed\n", quoted.c_str());
    if (!read) return -1;
    std::vector<double> ms;
    for (int run = 0; run < runs; ++run) {
        auto sorted = rows;
        const auto start = std::chrono::steady_clock::now();
        std::sort(sorted.begin(), sorted.end());
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return median_ms(ms);
}

}  // namespace results_bench
