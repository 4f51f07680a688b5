// Opening what the user double-clicks: a volume of the volume list (mounted read-only, with
// ever more tolerant attempts so that a damaged volume can still be read), a found partition,
// or a folder of the open volume; and where an entry lies on the volume's drive letter.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "apps/common/export/export_texts.hpp"
#include "apps/common/desktop/app_log.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/guest/mount_options.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/disk_wait.hpp"
#include "apps/recovery/worker/mount_targets.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"

namespace apps {
namespace {

// Found partitions are attached from this device, and the offsets given to open_offset_partition
// are byte positions on it.
constexpr std::string_view kServedDisk = "/dev/nbd0";

LocalText cannot_open_text(const LocalText& text) {
    return local_text("{0} 打不开（文件系统可能已损坏）。可以试试“深度扫描”，它按文件类型找回。", text);
}

// Both mount paths, open_volume and mount_volume, build their request here, so read-only access is
// fixed in one place and a caller varies only the device, target, file system type and options.
GuestFields mount_fields(std::string_view device, std::string_view target, std::string_view fstype,
                         std::string options) {
    return {{"access", "ro"},
            {"device", std::string(device)},
            {"exposure", "preview"},
            {"fstype", std::string(fstype)},
            {"options", std::move(options)},
            {"target", std::string(target)}};
}

// The root of a freshly mounted volume becomes the page, under the source's crumb.
void show_opened_root(Worker& worker, const std::string& target, const LocalText& caption,
                      std::vector<DirEntry> rows, const LocalText& summary) {
    // The caption is rendered once for the crumb and the header; its maker goes into the crumb
    // too, so the label can be made again in another language.
    const std::string text = caption.text();
    auto& state = worker.state;
    if (!state.listing) state.listing.emplace();
    Listing& listing = *state.listing;
    // A filled mount_target is what tells open_entry that the rows are now files and folders, even
    // while the listing still holds its volumes.
    listing.mount_target = target;
    // Only the source's crumb survives: {disk, C:, Users} shrinks to {disk}, then gains the new
    // volume. windows_path_of_entry relies on this order when it takes the volume's name from the
    // second crumb.
    if (listing.crumbs.size() > 1) listing.crumbs.resize(1);
    listing.crumbs.push_back({text, target, caption.maker()});
    listing.rows = std::move(rows);
    // Focus, selection and status line belonged to the rows just replaced, so they are cleared
    // before the new listing is posted.
    listing.focus.reset();
    listing.selection.clear();
    listing.status_line.reset();

    worker.post(update::ClearStatusLine{});
    post_result_header(worker, text, opened_source_name(worker, listing), "", "");
    state.result_file.reset();
    post_listing_with_summary(worker, summary);
}

// Tries the mount options for the volume's file system in order and stops at the first the guest
// accepts. The caller must have checked that the volume has a device, since it is dereferenced
// unasked. The page changes only after both the mount and the root listing succeeded; an earlier
// failure returns its text and leaves the listing as it was.
MaybeError open_volume(Worker& worker, const VolumeRow& volume) {
    // Mounting reads the disk as much as listing the root does.
    const ListingWait waiting(worker);
    const std::string& device = *volume.device;
    auto target = mount_target_of(device);
    std::vector<std::string> failures;
    std::optional<MountAttempt> mounted;
    // Without a target the loop below runs over an empty list, so this case ends in the same log
    // line and user text as a volume that refused every attempt.
    if (!target) failures.push_back("not a device path");
    for (const auto& attempt : target ? mount_options_for(volume.fs_type) : std::vector<MountAttempt>{}) {
        auto reply = call_answering_language(worker, [&](EngineSession& session) {
            // The request must use the session passed in: while the call runs on its own thread,
            // the worker's engine has given up its link.
            return guest_request(session, qvproto::GuestOp::mountExport,
                                 mount_fields(device, *target, attempt.fstype, attempt.options));
        });
        if (reply) {
            mounted = attempt;
            break;
        }
        failures.push_back(fmt::format("[{}] {}", attempt.description, reply.error()));
    }
    if (!mounted) {
        log_line("{} did not mount: {}", device, fmt::to_string(fmt::join(failures, " | ")));
        return cannot_open_text(volume.text);
    }
    // Recorded before the root is read, so the mount is still known to the worker when the listing
    // fails.
    worker.state.preview_mounts.add(*target);
    auto rows = read_dir_listing(worker, *target);
    if (!rows) return rows.error();
    // Any attempt other than the plain one is named in the summary, because its content may be
    // incomplete.
    const LocalText summary =
        mounted->description == "plain"
            ? local_text("已只读打开 {0}。", volume.text)
            : local_text("已用容错方式只读打开 {0}（{1}）：看到的内容可能不完整。", volume.text, mounted->description);
    show_opened_root(worker, *target, volume.text, std::move(*rows), summary);
    return std::nullopt;
}

// Extends a copy of the crumbs, so the shown listing keeps its own path until show_guest_folder
// takes over. Requires an open listing, which open_entry has checked.
MaybeError open_folder(Worker& worker, const DirEntry& folder) {
    const Listing& listing = *worker.state.listing;
    std::vector<Crumb> crumbs = listing.crumbs;
    crumbs.push_back({folder.name, folder.path});
    return show_guest_folder(worker, folder.path, std::move(crumbs), listing.category);
}

}  // namespace

std::string opened_source_name(const Worker& worker, const Listing& listing) {
    if (!listing.source_name.empty()) return listing.source_name;
    const DiskRecord* disk = selected_disk_record(worker);
    return disk != nullptr ? disk_display_name(*disk) : std::string();
}

// A row that no longer exists, or a missing listing, is ignored without an error. Otherwise the
// row is a volume while nothing is mounted, and a folder or file afterwards.
MaybeError open_entry(Worker& worker, std::size_t index) {
    const auto& listing = worker.state.listing;
    if (!listing || index >= listing->rows.size()) return std::nullopt;
    if (!listing->volumes.empty() && listing->mount_target.empty()) {
        if (index >= listing->volumes.size()) return std::nullopt;
        // A copy, because opening replaces parts of the listing and answers language changes while
        // it still needs the volume.
        const VolumeRow volume = listing->volumes[index];
        if (!volume.device) return open_offset_partition(worker, volume.offset, volume.text);
        return open_volume(worker, volume);
    }
    const DirEntry row = listing->rows[index];
    if (row.is_dir) return open_folder(worker, row);
    return open_found_file(worker);
}

// A single attempt with the plain options, unlike the series in open_volume. Returns the mount
// target, which is added to the preview mounts only once the guest has accepted.
std::expected<std::string, std::string> mount_volume(Worker& worker, std::string_view device,
                                                     std::string_view fs_type) {
    auto target = mount_target_of(device);
    if (!target) return std::unexpected(fmt::format("not a device path: {}", device));
    auto reply = call_answering_language(worker, [&](EngineSession& session) {
        return guest_request(session, qvproto::GuestOp::mountExport,
                             mount_fields(device, *target, fs_type, plain_mount_options(fs_type)));
    });
    KV_TRY(reply);
    worker.state.preview_mounts.add(*target);
    return *target;
}

// Has the guest attach the partition at this offset, probes storage again to learn which block
// device it became, then mounts that device and lists its root.
MaybeError open_offset_partition(Worker& worker, std::uint64_t offset, const LocalText& text) {
    const ListingWait waiting(worker);
    // The same decimal text is sent to the guest and compared with the probe's loop_offset: offset
    // 1048576 matches only a record that reads "1048576".
    const std::string at = std::to_string(offset);
    auto attached = call_answering_language(worker, [&](EngineSession& session) {
        return guest_request(
            session, qvproto::GuestOp::attachImage,
            {{"action", "partition"}, {"device", std::string(kServedDisk)}, {"offset", at}, {"size", "0"}});
    });
    if (!attached) return attached.error();
    auto probe = call_answering_language(
        worker, [](EngineSession& session) { return guest_request(session, qvproto::GuestOp::probeStorage, {}); });
    if (!probe) return probe.error();
    const auto records = parse_guest_records(reply_body(*probe));
    const StorageNode* found = nullptr;
    // The file system type is required as well, since mount_volume passes it to the guest; a
    // device at the right offset without one counts as not openable.
    for (const StorageNode* block : collect_block_devices(records)) {
        // A record without a device path cannot be mounted either.
        if (record_text(*block, qvproto::probe::loop_offset) == at && block->contains(qvproto::probe::id_type) &&
            !record_text(*block, qvproto::probe::path).empty()) {
            found = block;
            break;
        }
    }
    if (found == nullptr) return local_text("这个分区打不开（文件系统已损坏）");
    auto target =
        mount_volume(worker, record_text(*found, qvproto::probe::path), record_text(*found, qvproto::probe::id_type));
    // call_answering_language clears the worker's rescue when the session lost it during the call,
    // which is how a lost rescue is told from a refused mount here.
    if (!target) {
        // With the rescue still there the guest refused the mount: the partition cannot be
        // opened, said in the user's words; the guest's own text goes to the log.
        if (!worker.state.engine.rescue) return target.error();
        log_line("{} did not mount: {}", record_text(*found, qvproto::probe::path), target.error());
        return local_text("这个分区打不开（文件系统已损坏）");
    }
    auto rows = read_dir_listing(worker, *target);
    if (!rows) return rows.error();
    show_opened_root(worker, *target, text, std::move(*rows), local_text("已只读打开 {0}。", text));
    return std::nullopt;
}

// Translates a guest path into one on the drive letter, showing the volume on a drive first if the
// current one is not there yet.
std::expected<std::string, std::string> windows_path_of_entry(Worker& worker, const DirEntry& entry) {
    const auto& listing = worker.state.listing;
    const std::string target = listing ? listing->mount_target : std::string();
    const auto& rescue = worker.state.engine.rescue;
    std::string drive;
    // The drive already shown is reused only when it stands for the same mount target; otherwise
    // its letter would lead to another volume.
    if (rescue && rescue->finder_guest_path == target && rescue->finder_path) {
        drive = *rescue->finder_path;
    } else {
        std::string name = "Kestrelvane";
        // With {disk, C:, Users} the drive is named "C:"; a lone crumb gives its own label, and
        // the fixed name remains when there are none.
        if (listing && listing->crumbs.size() >= 2) name = listing->crumbs[1].label;
        if (listing && listing->crumbs.size() == 1) name = listing->crumbs[0].label;
        auto shown = show_rescue_volume(worker.state.engine, target, name);
        KV_TRY(shown);
        drive = std::move(*shown);
    }
    auto path = entry_drive_path(drive, entry.path, target);
    if (!path) return std::unexpected(fmt::format("not a guest path: {}", entry.path));
    return *path;
}

}  // namespace apps
