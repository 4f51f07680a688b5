/*
 * Puts a guest folder on a free Windows drive letter through Dokan and takes it away when the
 * LetterMount is destroyed. mount_letter turns the LetterSpec into a LetterContext and gives Dokan
 * plain pointers to the context, options, operations and mount point, all owned by the
 * LetterMount. A writable letter also gets a flush thread that works on the same context. Teardown
 * depends on its order: virtual disks are detached first, then the flush thread is told to stop,
 * the Dokan handle is closed, both helper threads are joined, and the metadata is saved last.
 */
#include "engine/letters/letter_mount.hpp"

#include <fmt/format.h>

#include <cstring>

#include "engine/letters/dokan_binding.hpp"
#include "engine/letters/file_data.hpp"
#include "engine/letters/guest_calls.hpp"
#include "engine/letters/guest_items.hpp"
#include "engine/letters/item_changes.hpp"
#include "engine/letters/item_creation.hpp"
#include "engine/letters/item_removal.hpp"
#include "engine/letters/item_status.hpp"
#include "engine/letters/letter_support.hpp"
#include "engine/letters/queries.hpp"
#include "engine/letters/winmeta.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/wide_text.hpp"
#include "qvwin/disks/logical_drives.hpp"
#include "qvwin/disks/virtual_disks.hpp"

namespace letters {
namespace {

DOKAN_OPERATIONS letter_operations() {
    // The braces zero the table, so an operation not assigned below stays null.
    DOKAN_OPERATIONS ops{};
    ops.ZwCreateFile = letter_create_file;
    ops.Cleanup = letter_cleanup;
    ops.CloseFile = letter_close_file;
    ops.ReadFile = letter_read_file;
    ops.WriteFile = letter_write_file;
    ops.FlushFileBuffers = letter_flush_file_buffers;
    ops.GetFileInformation = letter_get_file_information;
    ops.FindFiles = letter_find_files;
    ops.FindFilesWithPattern = letter_find_files_with_pattern;
    ops.SetFileAttributes = letter_set_file_attributes;
    ops.SetFileTime = letter_set_file_time;
    ops.DeleteFile = letter_delete_file;
    ops.DeleteDirectory = letter_delete_directory;
    ops.MoveFile = letter_move_file;
    ops.SetEndOfFile = letter_set_end_of_file;
    ops.SetAllocationSize = letter_set_allocation_size;
    ops.GetDiskFreeSpace = letter_get_disk_free_space;
    ops.GetVolumeInformation = letter_get_volume_information;
    ops.Unmounted = letter_unmounted;
    ops.GetFileSecurity = letter_get_file_security;
    ops.FindStreams = letter_find_streams;
    return ops;
}

}  // namespace

std::expected<std::unique_ptr<LetterMount>, std::string> mount_letter(LetterSpec spec, GuestConnector connector) {
    const auto& api = load_dokan();
    KV_TRY(api);
    std::uint32_t used = qvwin::logical_drives();
    char drive = 0;
    // Bit 0 of the mask stands for A, so D is bit 3. With C, D and E in use the mask is 0x1C and F
    // is picked; A, B and C are not considered.
    for (char c = 'D'; c <= 'Z'; ++c) {
        if ((used & (1u << (c - 'A'))) == 0) {
            drive = c;
            break;
        }
    }
    if (drive == 0) return std::unexpected(std::string("no free drive letter"));

    // The constructor is private and open to this friend function only, so make_unique could not
    // call it.
    std::unique_ptr<LetterMount> mount(new LetterMount());
    mount->letter_ = fmt::format("{}:\\", drive);
    mount->mount_point_ = qvwin::to_wide_text(fmt::format("{}:", drive));
    auto context = std::make_unique<LetterContext>();
    context->session = spec.session;
    // Trailing slashes are cut: "/data//" becomes "/data", and "/" becomes empty.
    context->root = spec.root;
    while (!context->root.empty() && context->root.back() == '/') context->root.pop_back();
    context->label = spec.label;
    context->fs_type = spec.fs_type;
    context->owner_sid = spec.owner_sid;
    context->connector = std::move(connector);
    context->reserved_hint = spec.reserved_hint;
    context->write_limit = spec.write_limit;
    context->close_grace = spec.close_grace;
    context->call_watch = std::move(spec.call_watch);
    context->on_ejected = std::move(spec.on_ejected);
    context->on_log = std::move(spec.on_log);
    context->on_turned_read_only = std::move(spec.on_turned_read_only);
    // Keeps the low 32 bits of the hash, so the same session gets the same serial at each mount.
    context->volume_serial = static_cast<std::uint32_t>(letter_hash(spec.session));
    context->read_only = spec.read_only;
    context->is_apfs = equals_ignoring_ascii_case(spec.fs_type, "apfs");

    mount->operations_ = std::make_unique<DOKAN_OPERATIONS>(letter_operations());
    mount->options_ = std::make_unique<DOKAN_OPTIONS>();
    DOKAN_OPTIONS& options = *mount->options_;
    std::memset(&options, 0, sizeof(options));
    options.Version = DOKAN_VERSION;
    // With 0 Dokan may run operations on several threads at once, which is why the shared context
    // carries its locks.
    options.SingleThread = 0;
    options.Options = DOKAN_OPTION_ALT_STREAM | DOKAN_OPTION_MOUNT_MANAGER | DOKAN_OPTION_CASE_SENSITIVE |
                      (spec.read_only ? DOKAN_OPTION_WRITE_PROTECT : 0) | (spec.removable ? DOKAN_OPTION_REMOVABLE : 0);
    // The callbacks find the context through this number. Moving the unique_ptr later does not
    // move the object, so the address stays good.
    options.GlobalContext = reinterpret_cast<std::uint64_t>(context.get());
    // Points into the string held by the mount, which must stay unchanged as long as Dokan uses
    // the options.
    options.MountPoint = mount->mount_point_.c_str();
    options.Timeout = 60000;
    options.AllocationUnitSize = 4096;
    options.SectorSize = 512;
    // Only the administrators and the app's user reach the letter.
    if (!spec.owner_sid.empty()) {
        std::string sddl = fmt::format("O:BAG:SYD:P(A;OICI;FA;;;BA)(A;OICI;FA;;;{})", spec.owner_sid);
        std::memcpy(options.VolumeSecurityDescriptor, sddl.c_str(), sddl.size() + 1);
        options.VolumeSecurityDescriptorLength = static_cast<std::uint32_t>(sddl.size() + 1);
    }
    // The mount owns the context before Dokan starts, since callbacks may arrive before
    // create_file_system returns.
    mount->context_ = std::move(context);

    int status = api->create_file_system(mount->options_.get(), mount->operations_.get(), &mount->instance_);
    if (status != 0) {
        // A null instance makes the destructor return early when the mount is dropped here: there
        // is no file system or thread to end yet.
        mount->instance_ = nullptr;
        return std::unexpected(fmt::format("Dokan could not mount {}: error {}", mount->letter_, status));
    }
    // A read-only letter has no flush thread. The thread holds a plain pointer to the context, so
    // the destructor joins it before the members go.
    if (!spec.read_only) {
        LetterContext* letter = mount->context_.get();
        mount->flush_thread_ = std::thread([letter] { letter_flush_thread(*letter); });
    }
    return mount;
}

LetterMount::~LetterMount() {
    if (!context_) return;
    LetterContext& letter = *context_;
    if (instance_ == nullptr) return;
    auto done = std::make_shared<DoneFlag>();
    // Started before the detaching and closing below, so the grace period covers both.
    std::thread watchdog([&letter, done] { close_watchdog(letter, *done, letter.close_grace); });
    for (const auto& [path, error] : qvwin::detach_virtual_disks_on(letter_)) {
        letter_log(letter, error == 0 ? fmt::format("detached {} (装载ed in Windows)", path)
                                      : fmt::format("detaching {} failed: Win32 error {}", path, error));
    }
    {
        // Setting the flag under meta_lock means a thread that checks it under that lock and then
        // waits on meta_changed cannot miss the wake-up.
        std::lock_guard guard(letter.meta_lock);
        letter.removing = true;
        letter.meta_changed.notify_all();
    }
    const auto& api = load_dokan();
    if (api) api->close_handle(instance_);
    if (flush_thread_.joinable()) flush_thread_.join();
    {
        // Has to precede the join below, as it tells the watchdog that the teardown is over.
        std::lock_guard guard(done->lock);
        done->done = true;
        done->changed.notify_all();
    }
    watchdog.join();
    // Runs after the flush thread has ended, so the two do not save at once. It is skipped once
    // closing is set.
    if (!letter.closing.load()) save_winmeta(letter);
}

}  // namespace letters
