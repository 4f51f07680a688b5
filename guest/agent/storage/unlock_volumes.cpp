/*
 * Serves one unlock request by running cryptsetup, blkid or zfs and turning their output into
 * reply pairs. ZFS requests branch off before the mapping name and block device are checked;
 * otherwise a close needs just the name, while inspect and open first probe the device into a
 * CryptVolume. Open takes the tool's --type and, when no name was requested, the mapping name from
 * that probe. A mapping name must pass valid_mapping_name before it gains its qvcrypt_ prefix, and
 * a key is decoded right before the tool that reads it. Failures return an errno value, nearly all
 * with a reply text set first.
 */
#include "guest/agent/storage/unlock_volumes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/run_dir.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/block_devices.hpp"
#include "guest/agent/devices/dm_nodes.hpp"
#include "guest/agent/storage/zfs_pools.hpp"
#include "qvproto/guest_replies.hpp"

namespace vellumd {

namespace reply_head = qvproto::reply_head;
namespace unlock = qvproto::unlock;

namespace {

// Together with the 8 characters of `qvcrypt_` and the final zero this makes 57 bytes, which fits
// the 64-byte mapping buffers; raising it past 55 would not.
constexpr std::size_t kMappingNameMax = 48;

struct ProtectorName {
    const char* pattern;
    const char* name;
};

// Order matters because add_protector takes the first pattern found anywhere in the value. `TPM
// and PIN` must come before `TPM`, and `recovery passphrase` before `passphrase`, or a recovery
// key would be reported as a plain passphrase.
constexpr ProtectorName kBitlockerProtectorNames[] = {
    {"TPM and PIN", "tpm_pin"},          {"TPM", "tpm"},           {"startup key", "startup_key"},
    {"recovery passphrase", "recovery"}, {"clear key", "clear_key"}, {"passphrase", "passphrase"},
};

// The key lives only here and is zeroed whichever way the request ends.
struct KeyBuffer {
    // Not initialised: only the first `length` bytes mean anything.
    unsigned char bytes[kMaxKeyBytes];
    std::size_t length = 0;
    // explicit_bzero is used because the compiler may drop a plain memset on an object that is
    // about to die.
    ~KeyBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

// Must be zero-initialised by its creator: a text that detection doesn't fill has to read as an
// empty string, and add_protector measures `protectors` before writing to it. `type` points to a
// string literal and is not owned.
struct CryptVolume {
    const char* type;  // "luks", "bitlk" or "none"
    char uuid[256];
    char version[16];
    char description[256];
    char protectors[128];
};

// Takes the standard and the URL alphabet, even mixed in one text. Padding also gives -1, so the
// caller has to skip `=` before asking.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
}

// A fixed list, so the result doesn't depend on the locale and a negative char is no problem,
// unlike with isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The big-endian version number at byte 6 of a LUKS header, empty when unreadable.
void luks_version(const char* device, char (&out)[16]) {
    out[0] = 0;
    int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    unsigned char header[8];
    // A short read counts as unreadable and leaves the text empty. Header bytes 0 and 2 give (0 <<
    // 8) | 2, so `2`; the largest value, 65535, fits easily.
    if (::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header)) {
        std::snprintf(out, sizeof out, "%u", (static_cast<unsigned>(header[6]) << 8) | header[7]);
    }
    ::close(fd);
}

void add_protector(CryptVolume& volume, const char* value) {
    for (const ProtectorName& entry : kBitlockerProtectorNames) {
        if (std::strstr(value, entry.pattern) == nullptr) continue;
        std::size_t used = std::strlen(volume.protectors);
        const char* p = volume.protectors;
        std::size_t n = std::strlen(entry.name);
        // Whole entries between commas are compared, so `tpm` is not taken as present just because
        // `tpm_pin` is. The step past an entry includes its comma, or stops on the final zero.
        while (*p != 0) {  // each name once
            std::size_t len = std::strcspn(p, ",");
            if (len == n && std::strncmp(p, entry.name, n) == 0) return;
            p += len + (p[len] == ',' ? 1 : 0);
        }
        // A name that doesn't fit with its comma and the final zero is left out whole, so the list
        // never ends in half a name.
        if (used + (used > 0 ? 1 : 0) + n < sizeof volume.protectors) {
            std::snprintf(volume.protectors + used, sizeof volume.protectors - used, "%s%s", used > 0 ? "," : "",
                          entry.name);
        }
        return;
    }
}

void read_bitlocker_dump(const char* device, CryptVolume& volume) {
    const char* argv[] = {"cryptsetup", "bitlkDump", "--", device, nullptr};
    constexpr std::size_t kDumpSize = 131072;
    // Freed on every return. If the allocation fails the fields stay empty, yet the caller still
    // reports the volume as bitlk.
    std::unique_ptr<char, FreeDeleter> output(static_cast<char*>(std::malloc(kDumpSize)));
    if (!output) return;
    // The exit status is not looked at: whatever text came back is parsed, and a field whose line
    // is absent stays empty.
    run_command(argv, nullptr, 0, 0, output.get(), kDumpSize);
    bool have_guid = false;
    char* save = nullptr;
    for (char* line = strtok_r(output.get(), "\n", &save); line != nullptr; line = strtok_r(nullptr, "\n", &save)) {
        // Splitting at the first colon keeps later ones in the value: `Description:  DESKTOP C:
        // 2024` gives `DESKTOP C: 2024` after trimming.
        char* colon = std::strchr(line, ':');
        if (colon == nullptr) continue;
        char value[1024];
        std::snprintf(value, sizeof value, "%s", colon + 1);
        trim_leading_space(value);
        trim_trailing_space(value);
        // The first GUID line wins, so one printed further down, such as for a keyslot, can't
        // replace the volume's own id.
        if (!have_guid && std::strstr(line, "GUID:") != nullptr) {
            copy_text(volume.uuid, sizeof volume.uuid, value);
            have_guid = true;
        } else if (std::strstr(line, "Description:") != nullptr) {
            copy_text(volume.description, sizeof volume.description, value);
        }
        if (std::strstr(line, "Protection:") != nullptr) add_protector(volume, value);
    }
}

// `auto` tries LUKS and then BitLocker, while `luks` and `bitlk` each limit the search to one of
// them. When nothing matches the type stays `none`, which inspect reports as a normal answer and
// open refuses.
void detect_volume(const char* device, const char* type, CryptVolume& volume) {
    volume.type = "none";
    char output[4096];
    if (std::strcmp(type, "bitlk") != 0) {
        const char* is_luks[] = {"cryptsetup", "isLuks", "--", device, nullptr};
        if (run_command(is_luks, nullptr, 0, 0, output, sizeof output) == 0) {
            const char* uuid[] = {"cryptsetup", "luksUUID", "--", device, nullptr};
            // A failed luksUUID is no error: the volume is still LUKS, with an empty uuid, and its
            // default mapping name becomes `qvcrypt_volume`.
            if (run_command(uuid, nullptr, 0, 0, output, sizeof output) == 0) {
                trim_leading_space(output);
                trim_trailing_space(output);
                copy_text(volume.uuid, sizeof volume.uuid, output);
            }
            luks_version(device, volume.version);
            volume.type = "luks";
            return;
        }
    }
    if (std::strcmp(type, "luks") == 0) return;
    // `-p` probes the device itself instead of trusting blkid's cache, and `-o value` prints the
    // bare type. The exit status is ignored because the comparison below fails on any other text.
    const char* blkid[] = {"blkid", "-p", "-o", "value", "-s", "TYPE", "--", device, nullptr};
    run_command(blkid, nullptr, 0, 0, output, sizeof output);
    trim_leading_space(output);
    trim_trailing_space(output);
    if (std::strcmp(output, "BitLocker") != 0) return;
    read_bitlocker_dump(device, volume);
    volume.type = "bitlk";
}

// The requested name, or one made from the volume's id; a name from the disk obeys the same rule.
int mapping_name_of(const char* name, const CryptVolume& volume, char (&out)[64]) {
    char wanted[64];
    if (name != nullptr) {
        copy_text(wanted, sizeof wanted, name);
    } else if (volume.uuid[0] != 0) {
        // A UUID in text form has 36 characters, so a normal id passes whole and a longer one is
        // cut there, below the limit of 48.
        std::snprintf(wanted, sizeof wanted, "%.36s", volume.uuid);
    } else {
        std::snprintf(wanted, sizeof wanted, "%s", std::strcmp(volume.type, "bitlk") == 0 ? "bitlocker" : "volume");
    }
    // Checked after the choice, so it covers a requested name, one from the volume and the fixed
    // fallback alike.
    if (!valid_mapping_name(wanted)) {
        set_reply_text("invalid mapping name %s", wanted);
        return EINVAL;
    }
    format_text(out, sizeof out, "qvcrypt_%s", wanted);
    return 0;
}

// By the kernel's name: a node made without udev is no link to dm-N.
bool mapping_read_only(const char* mapping, bool requested) {
    char name[kDeviceNameSize];
    // When the kernel can't be asked, the requested mode is the best answer left. When it can, its
    // value wins, which matters for a mapping opened earlier in another mode.
    if (!dm_device_name(mapping, name)) return requested;
    char ro[16];
    if (read_block_attr(name, "ro", ro, sizeof ro) != 0) return requested;
    return std::strcmp(ro, "1") == 0;
}

// Expects a volume whose type is not `none`, since that text becomes cryptsetup's --type. It
// settles the name, opens the mapping unless it exists, makes sure of the device node and then
// reports the mode the mapping really has.
int open_crypt_volume(const RequestContext& request, GuestReply& reply, const char* device, const CryptVolume& volume) {
    char mapping[64];
    int rc = mapping_name_of(form_text(request, "name"), volume, mapping);
    if (rc != 0) return rc;
    const char* access = form_value(request, "access");
    // Read-write needs both a policy that permits it and exactly `readwrite`; a missing access or
    // one like `rw` gives read-only.
    bool read_only =
        agent_status.access_policy_readonly != 0 || access == nullptr || std::strcmp(access, "readwrite") != 0;
    char mapper[kPathSize];
    std::snprintf(mapper, sizeof mapper, "/dev/mapper/%s", mapping);
    // An existing mapping is reused as it is: no key is asked for or checked, and the requested
    // access doesn't change it.
    if (!dm_map_exists(mapping)) {
        KeyBuffer key;
        rc = decode_base64_key(request, key.bytes, key.length);
        if (rc != 0) return rc;
        const char* slot = form_value(request, "key_slot");
        char slot_option[32] = "";
        std::size_t slot_length = slot != nullptr ? std::strlen(slot) : 0;
        // Only LUKS takes a slot, and only one to three digits: `7` becomes `--key-slot=7`, while
        // `1234` or `1a` is ignored without an error and cryptsetup tries the slots itself.
        if (std::strcmp(volume.type, "luks") == 0 && slot_length >= 1 && slot_length <= 3 &&
            std::strspn(slot, "0123456789") == slot_length) {
            std::snprintf(slot_option, sizeof slot_option, "--key-slot=%s", slot);
        }
        // At most ten words and the closing null go in here, 11 of the 12 places, counting both
        // --readonly and the slot option.
        const char* argv[12];
        int argc = 0;
        argv[argc++] = "cryptsetup";
        argv[argc++] = "open";
        if (read_only) argv[argc++] = "--readonly";
        argv[argc++] = "--type";
        argv[argc++] = volume.type;
        // Makes cryptsetup read the key from standard input up to its end, so a newline inside the
        // key is part of it. The `--` further on keeps the device and name from being read as
        // options.
        argv[argc++] = "--key-file=-";
        if (slot_option[0] != 0) argv[argc++] = slot_option;
        argv[argc++] = "--";
        argv[argc++] = device;
        argv[argc++] = mapping;
        argv[argc] = nullptr;
        char output[kReplyTextSize];
        int status = run_command(argv, key.bytes, key.length, 0, output, sizeof output);
        // Wiped as soon as the tool has run, not at the end of the block, so the key is gone
        // before any error text is built.
        explicit_bzero(key.bytes, sizeof key.bytes);
        if (status != 0) {
            set_reply_text("cryptsetup open failed: %s", output);
            return cryptsetup_status(status);
        }
    }
    // The volume is opened by this path: without udev the agent may have to make it.
    rc = ensure_dm_node(mapping);
    if (rc != 0) {
        set_reply_text("no device node %s: %s", mapper, std::strerror(rc));
        return rc;
    }
    bool mapped_read_only = mapping_read_only(mapping, read_only);
    set_reply_text("unlocked %s %s as %s", device, mapped_read_only ? "read-only" : "read-write", mapper);
    ReplyBuffer buffer;
    bool first = true;
    // The && chain stops at the first pair that fails, and take_reply_body is told the outcome
    // through `ok`.
    bool ok = append_pair(buffer, first, reply_head::message, "unlocked") &&
              append_pair(buffer, first, unlock::device, mapper) &&
              append_pair(buffer, first, unlock::type, volume.type) &&
              append_pair(buffer, first, unlock::uuid, volume.uuid) &&
              append_pair(buffer, first, unlock::version, volume.version) &&
              append_int_pair(buffer, first, unlock::readonly, mapped_read_only ? 1 : 0);
    return take_reply_body(reply, buffer, ok);
}

int unlock_zfs_dataset(const RequestContext& request, GuestReply& reply, const char* action) {
    const char* dataset = form_value(request, "device");
    // zfs_dataset_exists also checks the spelling, so from here on the name begins with a letter
    // and can't be taken for an option.
    if (dataset == nullptr || !zfs_dataset_exists(dataset)) {
        set_reply_text("no imported zfs dataset %s", dataset != nullptr ? dataset : "");
        return ENOENT;
    }
    // With -H and `-o value` zfs prints one bare value per line in the order asked for, and the
    // three reads below rely on that order.
    const char* get[] = {"zfs", "get", "-H", "-o", "value", "encryptionroot,keystatus,keyformat", dataset, nullptr};
    char output[4096];
    if (run_command(get, nullptr, 0, 0, output, sizeof output) != 0) {
        set_reply_text("zfs get failed: %s", output);
        return EIO;
    }
    char root[256] = "";
    char key_status[32] = "";
    char key_format[32] = "";
    char* save = nullptr;
    char* line = strtok_r(output, "\n", &save);
    if (line != nullptr) copy_text(root, sizeof root, line);
    // strtok_r may not be called again once it has returned null, so each step is guarded and a
    // missing line leaves its text empty.
    line = line != nullptr ? strtok_r(nullptr, "\n", &save) : nullptr;
    if (line != nullptr) copy_text(key_status, sizeof key_status, line);
    line = line != nullptr ? strtok_r(nullptr, "\n", &save) : nullptr;
    if (line != nullptr) copy_text(key_format, sizeof key_format, line);
    // zfs prints `-` as the encryption root of an unencrypted dataset, which fails the rule that a
    // name begins with a letter. Inspect answers before this leads to an error, so it works on
    // plain datasets too.
    bool encrypted = valid_zfs_name(root);
    ReplyBuffer buffer;
    bool first = true;
    if (std::strcmp(action, "inspect") == 0) {
        bool ok = append_pair(buffer, first, unlock::device, dataset) &&
                  append_pair(buffer, first, unlock::type, encrypted ? "zfs" : "none") &&
                  append_pair(buffer, first, unlock::encryption_root, root) &&
                  append_pair(buffer, first, unlock::key_status, key_status) &&
                  append_pair(buffer, first, unlock::key_format, key_format);
        return take_reply_body(reply, buffer, ok);
    }
    if (!encrypted) {
        set_reply_text("%s is not encrypted", dataset);
        return EMEDIUMTYPE;
    }
    if (std::strcmp(action, "close") == 0) {
        // A key that isn't loaded makes close succeed without running anything. The unload names
        // the encryption root, not the dataset, because the key belongs to the root and is shared
        // by the datasets that inherit it.
        if (std::strcmp(key_status, "available") == 0) {
            const char* unload[] = {"zfs", "unload-key", root, nullptr};
            if (run_command(unload, nullptr, 0, 0, output, sizeof output) != 0) {
                set_reply_text("zfs unload-key failed: %s", output);
                return std::strstr(output, "busy") != nullptr ? EBUSY : EIO;
            }
        }
        set_reply_text("unloaded key of %s", root);
        return take_reply_body(reply, buffer, append_pair(buffer, first, reply_head::message, "closed"));
    }
    if (std::strcmp(action, "open") != 0) {
        set_reply_text("unknown unlock action %s", action);
        return EINVAL;
    }
    // As with a mapping that already exists, a loaded key makes open succeed without looking at
    // the key in the request.
    if (std::strcmp(key_status, "available") != 0) {
        KeyBuffer key;
        int rc = decode_base64_key(request, key.bytes, key.length);
        if (rc != 0) return rc;
        // `-L prompt` overrides the dataset's stored key location, so zfs reads the key from
        // standard input even if the property names a file.
        const char* load[] = {"zfs", "load-key", "-L", "prompt", root, nullptr};
        int status = run_command(load, key.bytes, key.length, 0, output, sizeof output);
        explicit_bzero(key.bytes, sizeof key.bytes);
        if (status != 0) {
            set_reply_text("zfs load-key failed: %s", output);
            // Leaving out the first letter matches both `Incorrect key` and `incorrect key`.
            return std::strstr(output, "ncorrect key") != nullptr ? EACCES : EIO;
        }
    }
    set_reply_text("loaded key of %s", root);
    bool ok = append_pair(buffer, first, reply_head::message, "unlocked") &&
              append_pair(buffer, first, unlock::device, dataset) && append_pair(buffer, first, unlock::type, "zfs") &&
              append_pair(buffer, first, unlock::encryption_root, root) &&
              append_int_pair(buffer, first, unlock::readonly, 1);
    return take_reply_body(reply, buffer, ok);
}

}  // namespace

bool valid_mapping_name(const char* name) {
    static const char kAllowed[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
    std::size_t n = std::strlen(name);
    // The ban on a leading dot rules out `.` and `..`, and a slash is not in the allowed set, so
    // the name stays a single entry under /dev/mapper.
    return n >= 1 && n <= kMappingNameMax && name[0] != '.' && std::strspn(name, kAllowed) == n;
}

// On success `length` is between 1 and kMaxKeyBytes. On failure the whole buffer is wiped and
// `length` is 0, so no partly decoded key stays behind.
int decode_base64_key(const RequestContext& request, unsigned char (&out)[kMaxKeyBytes], std::size_t& length) {
    length = 0;
    const char* text = form_value(request, "key");
    unsigned bits = 0;
    int pending = 0;
    bool ok = text != nullptr;
    for (const char* p = text; ok && *p != 0; ++p) {
        // Padding and white space are skipped wherever they stand, so a wrapped text works and
        // missing padding is no error.
        if (*p == '=' || is_space(*p)) continue;
        int value = base64_value(*p);
        if (value < 0) {
            ok = false;
            break;
        }
        // Each character adds 6 bits and a byte leaves once 8 are waiting: four characters leave
        // 6, 4, 2 and 0 bits over and yield three bytes. Bits left at the end are dropped, so `QQ`
        // gives the single byte 0x41 and 4 unused bits. Bits already used run off the top of the
        // unsigned value harmlessly.
        bits = (bits << 6) | static_cast<unsigned>(value);
        pending += 6;
        if (pending >= 8) {
            pending -= 8;
            // Tested before the write, so exactly kMaxKeyBytes bytes are accepted and one more
            // fails the whole key.
            if (length >= kMaxKeyBytes) {
                ok = false;
                break;
            }
            out[length++] = static_cast<unsigned char>((bits >> pending) & 0xff);
        }
    }
    bits = 0;
    // A text that yields no byte, such as `==` or a single `A` with its 6 bits, is refused like a
    // malformed one.
    if (!ok || length == 0) {
        explicit_bzero(out, sizeof out);
        length = 0;
        set_reply_text("unlock requires a base64 key");
        return EINVAL;
    }
    return 0;
}

int op_unlock_volume(RequestContext& request, GuestReply& reply) {
    const char* action = form_text(request, "action");
    if (action == nullptr) action = "open";
    const char* type = form_text(request, "type");
    if (type == nullptr) type = "auto";
    if (std::strcmp(type, "auto") != 0 && std::strcmp(type, "luks") != 0 && std::strcmp(type, "bitlk") != 0 &&
        std::strcmp(type, "zfs") != 0) {
        set_reply_text("unknown volume type %s", type);
        return EINVAL;
    }
    // Must come before the name check and the block device check: a dataset has no mapping name,
    // and its `device` is a name like `pool/data`.
    if (std::strcmp(type, "zfs") == 0) return unlock_zfs_dataset(request, reply, action);
    const char* name = form_text(request, "name");
    if (name != nullptr && !valid_mapping_name(name)) {
        set_reply_text("invalid mapping name %s", name);
        return EINVAL;
    }
    if (std::strcmp(action, "close") == 0) {
        // Close can't derive a name, since it never looks at the device, so the caller has to send
        // the one used for opening, without the prefix.
        if (name == nullptr) return EINVAL;
        char mapping[64];
        format_text(mapping, sizeof mapping, "qvcrypt_%s", name);
        const char* argv[] = {"cryptsetup", "close", "--", mapping, nullptr};
        char output[kReplyTextSize];
        int status = run_command(argv, nullptr, 0, 0, output, sizeof output);
        if (status != 0) {
            set_reply_text("cryptsetup close failed: %s", output);
            return cryptsetup_status(status);
        }
        // Reached only after cryptsetup has closed the mapping, so a failed close leaves the node
        // alone.
        remove_stale_dm_node(mapping);
        set_reply_text("closed %s", mapping);
        ReplyBuffer buffer;
        bool first = true;
        return take_reply_body(reply, buffer, append_pair(buffer, first, reply_head::message, "closed"));
    }
    const char* device = form_value(request, "device");
    if (!is_block_device(device)) {
        set_reply_text("unlock_volume requires a block device");
        return EINVAL;
    }
    CryptVolume volume{};
    detect_volume(device, type, volume);
    if (std::strcmp(action, "inspect") == 0) {
        ReplyBuffer buffer;
        bool first = true;
        bool ok = append_pair(buffer, first, unlock::device, device) &&
                  append_pair(buffer, first, unlock::type, volume.type) &&
                  append_int_pair(buffer, first, unlock::is_luks, std::strcmp(volume.type, "luks") == 0 ? 1 : 0) &&
                  append_pair(buffer, first, unlock::uuid, volume.uuid) &&
                  append_pair(buffer, first, unlock::version, volume.version) &&
                  append_pair(buffer, first, unlock::description, volume.description) &&
                  append_pair(buffer, first, unlock::protectors, volume.protectors);
        return take_reply_body(reply, buffer, ok);
    }
    // An unknown action is noticed only after the device was checked and probed, so with a bad
    // device the caller hears about the device first.
    if (std::strcmp(action, "open") != 0) {
        set_reply_text("unknown unlock action %s", action);
        return EINVAL;
    }
    if (std::strcmp(volume.type, "none") == 0) {
        set_reply_text("%s is not a LUKS or BitLocker volume", device);
        return EMEDIUMTYPE;
    }
    return open_crypt_volume(request, reply, device, volume);
}

}  // namespace vellumd
