/*
 * Builds small disk images with known files by mixing command-line tools with bytes written
 * straight at computed offsets. The RAID, LVM and LUKS builders first make a plain ext4 image and
 * then lay it into their container, so its size has to fit the space the container's metadata
 * describes. Steps report through strings, empty for success, and a builder gives up at the first
 * failure, though those that mount something still unmount it. Scratch files go under names
 * derived from the arguments or fixed ones, so a later call may overwrite them. files_under and
 * files_of bring a mounted volume and the expected files into the same map form for comparison.
 */
#include "engine/core/tests/hosted/kernel_disks.hpp"

#include <fcntl.h>
#include <linux/raid/md_p.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>

#include "qvwin/base/tests/test_support.hpp"

namespace engine::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kSector = 512;

std::string quoted(const fs::path& path) {
    return "'" + path.string() + "'";
}

// Empty when the command succeeded, else the command and what it printed.
std::string run(const std::string& command) {
    std::string output;
    // popen captures standard output only; the redirect adds the error text of the command, or of
    // the last one in a chain.
    FILE* p = ::popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr) return command + ": cannot run";
    std::array<char, 512> chunk{};
    while (std::fgets(chunk.data(), chunk.size(), p) != nullptr) output += chunk.data();
    const int status = ::pclose(p);
    // Output of a successful command is dropped, so callers can test for an empty string alone.
    return status == 0 ? std::string() : command + " failed:\n" + output;
}

// A file that cannot be opened reads as an empty string.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_at(const fs::path& image, std::uint64_t offset, const std::string& bytes) {
    // Neither created nor truncated: the image must exist already, and bytes outside the written
    // range stay as they are.
    int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return image.string() + ": cannot open";
    const bool written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                         static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return written ? std::string() : image.string() + ": short write";
}

std::string sized_file(const fs::path& image, std::uint64_t size) {
    // Unlike the steps that return text, this throws when the folder cannot be made.
    fs::create_directories(image.parent_path());
    // Removing the old file first means the new one is all zeros, with no leftover signatures for
    // the tools to find; truncate makes it sparse.
    return run("rm -f " + quoted(image) + " && truncate -s " + std::to_string(size) + " " +
               quoted(image));
}

// The md 1.2 superblock of member `number` of a clean two-disk RAID1 whose data starts at 1 MiB.
std::string md_superblock(const std::string& name, std::uint32_t number,
                          std::uint64_t member_size) {
    std::array<char, 4096> block{};
    auto* sb = reinterpret_cast<mdp_superblock_1*>(block.data());
    sb->magic = MD_SB_MAGIC;
    sb->major_version = 1;
    // The set UUID is the same for both members, which ties them into one array: it begins 5a, 5d,
    // 54.
    for (std::uint8_t i = 0; i < 16; ++i)
        sb->set_uuid[i] = static_cast<std::uint8_t>(0x5a ^ (i * 7));
    std::snprintf(sb->set_name, sizeof sb->set_name, "%s", name.c_str());
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    sb->ctime = now;
    sb->utime = now;
    sb->level = 1;
    sb->raid_disks = 2;
    // In sectors: 1 MiB / 512 = 2048. For an 8 MiB member the data size below is 7 MiB, or 14336
    // sectors.
    sb->data_offset = kMiB / kSector;
    sb->data_size = (member_size - kMiB) / kSector;
    sb->size = sb->data_size;
    // Sector 8 is byte 4096, where make_raid1_members writes this block; the two must agree.
    sb->super_offset = 8;
    sb->dev_number = number;
    // The device UUID has to differ between members: number 0 gets a0 to af, number 1 gets b0 to
    // bf.
    for (std::uint8_t i = 0; i < 16; ++i)
        sb->device_uuid[i] = static_cast<std::uint8_t>(0xa0 + i + number * 16);
    // Both members carry the same event count, so neither counts as stale.
    sb->events = 1;
    sb->resync_offset = ~0ULL;  // in sync
    sb->max_dev = 2;
    // Indexed by dev_number: device 0 plays role 0 and device 1 role 1.
    sb->dev_roles[0] = 0;
    sb->dev_roles[1] = 1;
    // The sum of the little-endian words up to the roles, folded to 32 bits.
    std::uint64_t sum = 0;
    // With two roles this is 256 + 4 = 260 bytes, or 65 words. The checksum field must still be
    // zero while summing, so it is set last, after every other field.
    const std::size_t size = 256 + 2 * sb->max_dev;
    for (std::size_t at = 0; at + 4 <= size; at += 4) {
        std::uint32_t word;
        std::memcpy(&word, block.data() + at, 4);
        sum += word;
    }
    // The carry above 32 bits is added back in: a sum of 0x100000005 gives 5 + 1 = 6.
    sb->sb_csum = static_cast<std::uint32_t>((sum & 0xffffffffULL) + (sum >> 32));
    return std::string(block.data(), block.size());
}

// The data encrypted as dm-crypt's aes-xts-plain64 with 512-byte sectors does it, counting
// sectors from the start of `bytes`; empty when the cipher fails.
std::string xts_encrypt(const std::string& key, const std::string& bytes) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(),
                                                                            EVP_CIPHER_CTX_free);
    if (!context) return {};
    std::string out(bytes.size(), '\0');
    // Each pass reads a whole sector, so the length of `bytes` must be a multiple of 512; the key
    // must be 64 bytes, two AES-256 keys.
    for (std::uint64_t sector = 0; sector * kSector < bytes.size(); ++sector) {
        // The sector number fills the first eight bytes and the other eight stay zero.
        unsigned char iv[16] = {};
        std::memcpy(iv, &sector, sizeof sector);  // plain64: the sector number, little-endian
        int length = 0;
        const auto* in = reinterpret_cast<const unsigned char*>(bytes.data()) + sector * kSector;
        auto* to = reinterpret_cast<unsigned char*>(out.data()) + sector * kSector;
        // Every sector is an XTS unit of its own, so the context is set up again with that
        // sector's IV. No final call is needed, since 512 bytes are 32 whole cipher blocks.
        if (EVP_EncryptInit_ex(context.get(), EVP_aes_256_xts(), nullptr,
                               reinterpret_cast<const unsigned char*>(key.data()), iv) != 1 ||
            EVP_EncryptUpdate(context.get(), to, &length, in, static_cast<int>(kSector)) != 1 ||
            length != static_cast<int>(kSector))
            return {};
    }
    return out;
}

// A writable loop device over a file for the file system tools, let go when dropped; a
// read-only mark a killed earlier owner of the number left is cleared.
using qvwin::testing::LoopDevice;

// A snapshot of `volume` whose copy-on-write store is a new 2 MiB volume: without device-mapper
// lvcreate makes no snapshot, so the group's metadata is given one by hand and written back.
std::string add_snapshot(const fs::path& work, const std::string& options, const std::string& group,
                         const std::string& volume, const std::string& snapshot) {
    // The store is created inactive (-an), so lvcreate must not try to zero its start (-Zn), which
    // needs an active device.
    if (auto made = run("lvcreate -q -an -Zn -L 2M -n " + snapshot + options + " " + group);
        !made.empty())
        return made;
    const fs::path metadata = work / (group + ".vg");
    if (auto saved = run("vgcfgbackup -q -f " + quoted(metadata) + options + " " + group);
        !saved.empty())
        return saved;
    std::string text = read_bytes(metadata);
    // The last subsection's closing brace, a blank line and the group's own brace. Inserting
    // before them puts the new entry inside the logical volumes section.
    const auto end = text.rfind("\t}\n\n}");
    if (end == std::string::npos) return "no logical volumes in the metadata of " + group;
    // The 6 extents match the 6 MiB volume at 1 MiB each, and the chunk size of 8 sectors must
    // equal the one in the store header that make_lvm_disk writes.
    text.insert(end,
                "\t\tsnapshot0 {\n\t\t\tid = \"kvSnap-0000-0000-0000-0000-0000-000000\"\n"
                "\t\t\tstatus = [\"READ\"]\n\t\t\tflags = []\n\t\t\tsegment_count = 1\n"
                "\t\t\tsegment1 {\n\t\t\t\tstart_extent = 0\n\t\t\t\textent_count = 6\n"
                "\t\t\t\ttype = \"snapshot\"\n\t\t\t\tchunk_size = 8\n\t\t\t\torigin = \"" +
                    volume + "\"\n\t\t\t\tcow_store = \"" + snapshot + "\"\n\t\t\t}\n\t\t}\n");
    // The temporary stream is closed at the end of the statement, so vgcfgrestore reads the
    // complete text.
    std::ofstream(metadata, std::ios::binary) << text;
    // It warns that it cannot ask the missing device-mapper about active volumes; the check below
    // tells whether the snapshot is there.
    run("vgcfgrestore -q -f " + quoted(metadata) + options + " " + group);
    // A pipeline's exit status is that of grep, so the result is empty only if lvs lists the
    // snapshot with `volume` as its origin.
    return run("lvs --noheadings -o lv_name,origin" + options + " " + group + " | grep -q '" +
               snapshot + " *" + volume + "'");
}

}  // namespace

std::string make_ext4_image(const fs::path& work, const fs::path& image, const DiskFiles& files,
                            const std::string& label, int size_mib) {
    const fs::path tree = work / ("tree-" + image.filename().string());
    // mkfs copies the whole tree into the image, so files left from an earlier call with the same
    // image name must go first.
    fs::remove_all(tree);
    fs::create_directories(tree);
    for (const auto& [file, contents] : files) {
        fs::create_directories((tree / file).parent_path());
        std::ofstream(tree / file, std::ios::binary) << contents;
    }
    if (auto made = sized_file(image, static_cast<std::uint64_t>(size_mib) * kMiB); !made.empty())
        return made;
    // -F is needed because the target is a regular file and not a block device.
    return run("mkfs.ext4 -q -F -L " + label + " -d " + quoted(tree) + " " + quoted(image));
}

std::string make_raid1_members(const fs::path& work, const fs::path& first, const fs::path& second,
                               const std::string& name, const std::string& label,
                               const DiskFiles& files) {
    // Of the 8 MiB, the first is kept for the superblock, which leaves exactly the 7 MiB of the
    // ext4 image made below.
    constexpr std::uint64_t kMember = 8 * kMiB;
    const fs::path content = work / (name + "-array.img");
    if (auto made = make_ext4_image(work, content, files, label, 7); !made.empty()) return made;
    const std::string data = read_bytes(content);
    std::uint32_t number = 0;
    for (const fs::path& member : {first, second}) {
        if (auto made = sized_file(member, kMember); !made.empty()) return made;
        // The first member gets number 0 and the second 1. Both then receive identical data, as
        // the in-sync mark in the superblock promises.
        if (auto written = write_at(member, 4096, md_superblock(name, number++, kMember));
            !written.empty())
            return written;
        if (auto written = write_at(member, kMiB, data); !written.empty()) return written;
    }
    // mdadm reads the handwritten superblocks back; a nonzero exit becomes this function's error.
    return run("mdadm --examine " + quoted(first) + " " + quoted(second));
}

std::string make_lvm_disk(const fs::path& work, const fs::path& image, const std::string& group,
                          const std::string& volume, const std::string& label,
                          const DiskFiles& files, const std::string& snapshot) {
    // 1 MiB before the data, 6 for the volume and 2 for the snapshot store leave 1 spare.
    if (auto made = sized_file(image, 10 * kMiB); !made.empty()) return made;
    std::string failed;
    {
        // The inner scope lets the loop device go before write_at changes the file directly.
        LoopDevice loop(image);
        if (!loop.ok()) return "no loop device for " + image.string();
        // No device-mapper here: nothing is activated, and the host keeps no record of the group.
        const std::string options = " --devices " + loop.device() +
                                    " --config 'global{activation=0} backup{backup=0 archive=0}'";
        // From here each step runs only while `failed` is empty, so the first error is the one
        // returned.
        failed = run("pvcreate -q -ff -y" + options + " " + loop.device());
        if (failed.empty())
            failed = run("vgcreate -q -s 1M" + options + " " + group + " " + loop.device());
        if (failed.empty())
            failed = run("lvcreate -q -an -Zn -L 6M -n " + volume + options + " " + group);
        if (failed.empty() && !snapshot.empty())
            failed = add_snapshot(work, options, group, volume, snapshot);
    }
    if (!failed.empty()) return failed;
    // The volume's first extent lies at 1 MiB, where the physical volume's data starts.
    const fs::path content = work / (group + "-" + volume + ".img");
    // At 6 MiB the file system fills the volume exactly and stops where the snapshot store begins.
    if (auto made = make_ext4_image(work, content, files, label, 6); !made.empty()) return made;
    if (auto written = write_at(image, kMiB, read_bytes(content)); !written.empty()) return written;
    if (snapshot.empty()) return {};
    // The store's header as a new snapshot has it (magic "SnAp", valid, version 1, chunks of 8
    // sectors) with no chunk copied yet; the store lies after the volume's 6 extents.
    const std::uint32_t header[] = {0x70416e53, 1, 1, 8};
    // 1 + 6 = 7 MiB into the disk. The first word is stored as the bytes 53 6e 41 70, which spell
    // the magic. What follows the header is still zero from the fresh file, so the exception table
    // reads as empty.
    return write_at(image, kMiB + 6 * kMiB,
                    std::string(reinterpret_cast<const char*>(header), sizeof header));
}

std::string make_luks2_disk(const fs::path& work, const fs::path& image,
                            const std::string& passphrase, const std::string& label,
                            const DiskFiles& files, int version) {
    const fs::path content = work / (image.stem().string() + "-payload.img");
    if (auto made = make_ext4_image(work, content, files, label, 4); !made.empty()) return made;
    std::string key(64, '\0');
    // Values wrap at 256: byte 0 is 11, byte 1 is 48 and byte 7 is 270 - 256 = 14. No value
    // repeats within the 64, so the two halves differ; OpenSSL can refuse an XTS key whose halves
    // are equal.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<char>(i * 37 + 11);
    const fs::path key_file = work / "volume.key";
    const fs::path passphrase_file = work / "passphrase";
    std::ofstream(key_file, std::ios::binary) << key;
    // Written without a newline, because cryptsetup takes each byte of a key file as part of the
    // passphrase.
    std::ofstream(passphrase_file, std::ios::binary) << passphrase;
    const std::string payload = read_bytes(content);
    // LUKS1's eight key slots of a 512-bit key take about 2 MiB before the data.
    const std::uint64_t data_at = version == 1 ? 2 * kMiB : kMiB;
    // The file holds the header area and the payload, nothing more. luksFormat is given the same
    // offset in sectors: 4096 for version 1, else 2048.
    if (auto made = sized_file(image, data_at + payload.size()); !made.empty()) return made;
    // A quick key derivation: the guest runs it under emulation.
    if (auto formatted =
            run(std::string("cryptsetup luksFormat -q ") +
                (version == 1 ? "--type luks1 " : "--type luks2 --sector-size 512 ") +
                "--cipher aes-xts-plain64 --key-size 512 "
                "--offset " + std::to_string(data_at / 512) + " --pbkdf pbkdf2 --pbkdf-force-iterations 1000 "
                "--volume-key-file " +
                quoted(key_file) + " --key-file " + quoted(passphrase_file) + " " + quoted(image));
        !formatted.empty())
        return formatted;
    // This must be the key handed to luksFormat, or unlocking would succeed and yield garbage.
    // Sector numbers start at 0 with the payload, as they do for the opened volume.
    const std::string encrypted = xts_encrypt(key, payload);
    if (encrypted.empty()) return "the payload could not be encrypted";
    return write_at(image, data_at, encrypted);
}

std::string make_ext4_with_deleted_file(const fs::path& work, const fs::path& image,
                                        const std::string& label, const DiskFiles& kept,
                                        const DiskFiles& deleted) {
    if (auto made = make_ext4_image(work, image, kept, label, 8); !made.empty()) return made;
    const fs::path target = work / ("mount-" + image.filename().string());
    fs::create_directories(target);
    LoopDevice loop(image);
    if (!loop.ok()) return "no loop device for " + image.string();
    if (auto mounted = run("mount -t ext4 " + loop.device() + " " + quoted(target)); !mounted.empty())
        return mounted;
    // Each sync commits the inode's block to the journal, where the old copy outlives the delete.
    std::string failed;
    // No folders are created here, so a path in `deleted` may only use folders that `kept` already
    // made.
    for (const auto& [file, contents] : deleted)
        std::ofstream(target / file, std::ios::binary) << contents;
    failed = run("sync -f " + quoted(target));
    for (const auto& [file, contents] : deleted)
        if (failed.empty()) failed = run("rm " + quoted(target / file));
    if (failed.empty()) failed = run("sync -f " + quoted(target));
    // Runs even after a failed step, so that no mount outlives the loop device; its own error is
    // returned only if nothing failed before.
    const std::string unmounted = run("umount " + quoted(target));
    return failed.empty() ? unmounted : failed;
}

std::string make_vfat_disk(const fs::path& image, const std::string& label,
                           const DiskFiles& files) {
    if (auto made = sized_file(image, 4 * kMiB); !made.empty()) return made;
    if (auto made = run("mkfs.vfat -n " + label + " " + quoted(image)); !made.empty()) return made;
    for (const auto& [file, contents] : files) {
        // The contents pass through a file beside the image: for disk.img and a.txt it is
        // disk-a.txt. A name with a slash would point into a folder that is not made here.
        const fs::path source = image.parent_path() / (image.stem().string() + "-" + file);
        std::ofstream(source, std::ios::binary) << contents;
        // The variable turns off mtools' geometry checks, which can reject an image like this one.
        if (auto copied = run("MTOOLS_SKIP_CHECK=1 mcopy -i " + quoted(image) + " " +
                              quoted(source) + " ::" + file);
            !copied.empty())
            return copied;
    }
    return {};
}

std::string make_ntfs_disk(const fs::path& work, const fs::path& image, const std::string& label,
                           const DiskFiles& files) {
    if (auto made = sized_file(image, 16 * kMiB); !made.empty()) return made;
    // The quick format (-Q) skips zeroing the volume, which the new file already is.
    if (auto made = run("mkntfs -q -F -Q -L " + label + " " + quoted(image)); !made.empty())
        return made;
    const fs::path target = work / ("mount-" + image.filename().string());
    fs::create_directories(target);
    LoopDevice loop(image);
    if (!loop.ok()) return "no loop device for " + image.string();
    if (auto mounted = run("ntfs-3g " + loop.device() + " " + quoted(target)); !mounted.empty())
        return mounted;
    std::string failed;
    for (const auto& [file, contents] : files) {
        std::error_code ec;
        // The error code keeps this from throwing, which would skip the umount below; it is
        // reported only if the file then cannot be written.
        fs::create_directories((target / file).parent_path(), ec);
        // Streams give no reason for a failure, so errno is cleared to make sure the text below
        // belongs to this file.
        errno = 0;
        std::ofstream out(target / file, std::ios::binary);
        out << contents;
        // The flush brings out write errors while they can still be reported. A failed open ends
        // up here too, since the stream is already in a failed state; later files are still tried.
        if (!out.flush() && failed.empty()) {
            failed = "cannot write " + file + " through ntfs-3g: " + std::strerror(errno) +
                     (ec ? "; its folder: " + ec.message() : std::string());
        }
    }
    const std::string unmounted = run("umount " + quoted(target));
    return failed.empty() ? unmounted : failed;
}

std::map<std::string, std::string> files_under(const fs::path& folder) {
    std::map<std::string, std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        // Keys are relative to the folder, such as docs/a.txt, so they compare with DiskFiles
        // paths. A file that cannot be opened appears with empty contents.
        found[fs::relative(it->path(), folder, ec).string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // A failed walk leaves an extra entry, so a missing folder does not look like an empty volume.
    if (ec) found["(walk failed)"] = ec.message();
    return found;
}

// If a path occurs twice the map keeps the first contents, while make_ext4_image leaves the last,
// so paths must be unique for the two to match.
std::map<std::string, std::string> files_of(const DiskFiles& files) { return {files.begin(), files.end()}; }

}  // namespace engine::testing
