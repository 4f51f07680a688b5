/*
 * Creates an md array over copy-on-write overlays, so that what mdadm writes to the members lands
 * in the overlays. The request is refused unless the read-only policy is in force, and its texts
 * are checked before the first device is touched. Each member path then becomes an overlay device,
 * the mdadm arguments are put together around those names, and the new array is switched to
 * read-only. The steps are gathered in an AssemblyLog, which goes into the reply next to the
 * array's path.
 */
#include "guest/agent/storage/md_recreate.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "guest/agent/core/command_runner.hpp"
#include "guest/agent/core/frames.hpp"
#include "guest/agent/core/status.hpp"
#include "guest/agent/devices/cow_overlays.hpp"
#include "guest/agent/storage/storage_assembly.hpp"

namespace vellumd {

namespace {

constexpr int kMaxMembers = 32;

// Guards text that ends up inside an mdadm option or the array's path: 1 to maximum characters, no
// leading dot, and name_char must accept each one.
bool valid_word(const char* text, std::size_t maximum) {
    std::size_t n = std::strlen(text);
    if (n < 1 || n > maximum || text[0] == '.') return false;
    for (const char* p = text; *p != 0; ++p) {
        if (!name_char(*p)) return false;
    }
    return true;
}

// Digits and dots pass, as in "1.2"; the loop also lets an empty text through.
bool valid_metadata(const char* text) {
    for (const char* p = text; *p != 0; ++p) {
        if (!((*p >= '0' && *p <= '9') || *p == '.')) return false;
    }
    return true;
}

}  // namespace

void translate_md_layout(const char* layout, char* out, std::size_t size) {
    struct Form {
        const char* prefix;
        char letter;
    };
    const Form forms[] = {{"near=", 'n'}, {"far=", 'f'}, {"offset=", 'o'}};
    for (const Form& form : forms) {
        std::size_t n = std::strlen(form.prefix);
        // No prefix begins another, so one form at most can match. Digits that fail the check, as
        // in "near=1234" with four of them, end at the plain copy below.
        if (std::strncmp(layout, form.prefix, n) != 0) continue;
        const char* digits = layout + n;
        std::size_t count = std::strlen(digits);
        bool ok = count >= 1 && count <= 3;
        for (std::size_t i = 0; ok && i < count; ++i) ok = digits[i] >= '0' && digits[i] <= '9';
        if (ok) {
            std::snprintf(out, size, "%c%s", form.letter, digits);
            return;
        }
    }
    std::snprintf(out, size, "%s", layout);
}

int op_md_recreate(RequestContext& request, GuestReply& reply) {
    // Creating an array writes new superblocks, hence the demand for the policy under which
    // overlays are used.
    if (agent_status.access_policy_readonly == 0) {
        set_reply_text("md_recreate is only available under the read-only policy");
        return 1;
    }
    const char* level = form_value(request, "level");
    const char* members = form_value(request, "members");
    const char* name = form_text(request, "name");
    if (name == nullptr) name = "rebuild";
    const char* metadata = form_text(request, "metadata");
    const char* chunk = form_text(request, "chunk");
    const char* data_offset = form_text(request, "data_offset");
    const char* layout_text = form_text(request, "layout");
    // Stays empty when the request has no layout, and an empty text later means that no --layout
    // option is passed.
    char layout[4096] = "";
    if (layout_text != nullptr) translate_md_layout(layout_text, layout, sizeof layout);
    // Level and members are required; the other values may be absent, but are checked when
    // present.
    bool valid = level != nullptr && valid_word(level, 16) && members != nullptr && members[0] != 0 &&
                 valid_word(name, 24) && (metadata == nullptr || valid_metadata(metadata)) &&
                 (chunk == nullptr || valid_size_suffix(chunk)) &&
                 (data_offset == nullptr || valid_size_suffix(data_offset)) &&
                 (layout[0] == 0 || valid_word(layout, 32));
    if (!valid) {
        set_reply_text("invalid md_recreate parameters");
        return EINVAL;
    }
    AssemblyLog log;
    char list[4096];
    // strtok_r writes into the text it splits, so it works on a copy.
    std::snprintf(list, sizeof list, "%s", members);
    char devices[kMaxMembers][kPathSize];
    int count = 0;
    char* save = nullptr;
    // Order matters: mdadm gives out the array's slots by position. Empty pieces vanish, so "a,,b"
    // yields two members.
    for (char* piece = strtok_r(list, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
        if (count >= kMaxMembers) return E2BIG;
        // The word goes to mdadm as it is and holds the slot of an absent member, so it counts as
        // a device but needs no overlay.
        if (std::strcmp(piece, "missing") == 0) {
            std::snprintf(devices[count++], kPathSize, "missing");
            continue;
        }
        struct stat st {};
        if (::stat(piece, &st) != 0 || !S_ISBLK(st.st_mode)) {
            set_reply_text("%s is not a block device", piece);
            return EINVAL;
        }
        // The overlay is named after the last path component: /dev/sda1 becomes
        // /dev/mapper/qvcow_sda1.
        const char* slash = std::strrchr(piece, '/');
        const char* component = slash != nullptr ? slash + 1 : piece;
        int rc = create_overlay(component, &log);
        if (rc != 0) {
            set_reply_text("overlay for %s failed: %s", piece, std::strerror(rc));
            return rc;
        }
        std::snprintf(devices[count++], kPathSize, "/dev/mapper/qvcow_%s", component);
    }
    char array[64];
    std::snprintf(array, sizeof array, "/dev/md/qv_%s", name);
    char level_option[64];
    std::snprintf(level_option, sizeof level_option, "--level=%s", level);
    char count_option[64];
    std::snprintf(count_option, sizeof count_option, "--raid-devices=%d", count);
    char metadata_option[4200];
    char chunk_option[4200];
    char layout_option[4200];
    char offset_option[4200];
    // Nine fixed words, up to four options, 32 members and the closing null make 46 entries,
    // within the 48 here.
    const char* argv[16 + kMaxMembers];
    int argc = 0;
    // --assume-clean keeps md from starting a resync that would overwrite member data. The casts
    // give the braced list one element type, which the loop needs.
    for (const char* word : {"mdadm", "--create", static_cast<const char*>(array), "--assume-clean", "--run",
                             "--bitmap=none", "--homehost=<none>", static_cast<const char*>(level_option),
                             static_cast<const char*>(count_option)}) {
        argv[argc++] = word;
    }
    if (metadata != nullptr) {
        std::snprintf(metadata_option, sizeof metadata_option, "--metadata=%s", metadata);
        argv[argc++] = metadata_option;
    }
    if (chunk != nullptr) {
        std::snprintf(chunk_option, sizeof chunk_option, "--chunk=%s", chunk);
        argv[argc++] = chunk_option;
    }
    if (layout[0] != 0) {
        std::snprintf(layout_option, sizeof layout_option, "--layout=%s", layout);
        argv[argc++] = layout_option;
    }
    if (data_offset != nullptr) {
        std::snprintf(offset_option, sizeof offset_option, "--data-offset=%s", data_offset);
        argv[argc++] = offset_option;
    }
    // These entries point into the devices table, which has to live until mdadm has run.
    for (int i = 0; i < count; ++i) argv[argc++] = devices[i];
    argv[argc] = nullptr;
    char output[4096];
    // An empty standard input answers any question mdadm asks with end of input.
    int status = run_command(argv, "", 0, 0, output, sizeof output);
    assembly_log_step(&log, "mdadm --create (overlay)", status, output);
    if (status != 0) {
        set_reply_text("mdadm --create failed: %s", output);
        return status;
    }
    const char* readonly[] = {"mdadm", "--readonly", array, nullptr};
    // A failure here is logged but does not fail the request, since the array already exists.
    status = run_command(readonly, nullptr, 0, 0, output, sizeof output);
    assembly_log_step(&log, "mdadm --readonly", status, output);
    // Lets the kernel learn of a btrfs file system that became visible on the new array.
    const char* scan[] = {"btrfs", "device", "scan", nullptr};
    run_command(scan, nullptr, 0, 0, output, sizeof output);
    return assembly_reply_fields(reply, array, log);
}

}  // namespace vellumd
