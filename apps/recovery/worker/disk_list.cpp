/*
 * Keeps the disk page in step with the engine's listing. refresh_disks fetches the list, drops a
 * rescue that the list contradicts and passes the records to take_disk_listing, which puts
 * remembered records in place of those of served disks and renews the memory. update_disk_card
 * then settles the selection and posts the whole page. Rows, selection and cards are all built
 * from state.disks and state.image_files, so code that changes either must call update_disk_card
 * for the window to show it.
 */
#include "apps/recovery/worker/disk_list.hpp"

#include <algorithm>
#include <filesystem>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/text/display_format.hpp"
#include "apps/common/text/text_helpers.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/kept_images.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {

constexpr std::string_view kOtherApp = qvproto::kOwnAppsHolder;

// The static empty list lets a reference be returned when there is no rescue. With one, the
// reference leads into the rescue and ends with it.
const std::vector<std::string>& rescue_sources(const Worker& worker) {
    static const std::vector<std::string> none;
    return worker.state.engine.rescue ? worker.state.engine.rescue->sources : none;
}

bool is_source(const std::vector<std::string>& sources, std::string_view disk_path) {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const std::string& s) { return ascii_iequals(s, disk_path); });
}

// The engine ended the rescue behind the app: a disk it serves left the listing (unplugged) or
// is no longer held by it. Image files are not listed, so only disks tell.
bool rescue_ended_behind(const qvproto::RescueRecord& rescue, const std::vector<DiskRecord>& listed) {
    return std::any_of(rescue.sources.begin(), rescue.sources.end(), [&](const std::string& source) {
        // Sources that are not physical drives are skipped; their absence from the listing says
        // nothing.
        if (!ascii_lower(source).starts_with("\\\\.\\physicaldrive")) return false;
        auto disk = std::find_if(listed.begin(), listed.end(),
                                 [&](const DiskRecord& d) { return ascii_iequals(d.disk_path, source); });
        // One source that is missing, or that carries another rescue's id, is enough to count the
        // rescue as ended.
        return disk == listed.end() || disk->rescue_id != rescue.id;
    });
}

std::string file_name_of(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

std::uint64_t file_length(const std::string& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    // On failure file_size returns the largest value of its type, which would show as an enormous
    // image, so 0 is given instead.
    return ec ? 0 : size;
}

// "PhysicalDrive3" becomes "3", 13 being the length of the prefix; a name without it comes back
// unchanged.
std::string strip_drive_prefix(std::string_view bsd_name) {
    while (bsd_name.starts_with("PhysicalDrive")) bsd_name.remove_prefix(13);
    return std::string(bsd_name);
}

// Nearly all parameters are strings, so the compiler does not notice two swapped arguments; check
// the order at both callers.
DiskDetails card_map(const std::string& title, const std::string& status,
                     const std::string& subtitle, const std::string& badge,
                     const std::string& file_system, const std::string& volume_line,
                     const std::string& total, const std::string& used, const std::string& free,
                     const std::string& hint_title, const std::string& hint, double fraction,
                     bool usage_known) {
    DiskDetails card;
    card.name = ui_text(title);
    card.kind = ui_text(status);
    card.connection = ui_text(subtitle);
    card.access_state = ui_text(badge);
    card.file_system = ui_text(file_system);
    card.volume_line = ui_text(volume_line);
    card.capacity = ui_text(total);
    card.used = ui_text(used);
    card.free = ui_text(free);
    card.used_fraction = fraction;
    card.note_title = ui_text(hint_title);
    card.note = ui_text(hint);
    card.usage_known = usage_known;
    return card;
}

DiskDetails disk_card(const Worker& worker, const DiskRecord& disk) {
    std::string volume_line;
    // The first volume with a known file system speaks for the whole disk, even if others follow
    // it.
    auto named = std::find_if(disk.volumes.begin(), disk.volumes.end(),
                              [](const auto& v) { return !v.file_system.empty(); });
    if (named != disk.volumes.end()) {
        // An unlabelled volume goes by its mount path, and by an empty name if it has none.
        const std::string name =
            !named->label.empty() ? named->label : named->mount_path.value_or("");
        volume_line = name + " · " + filesystem_display_name(named->file_system) + " · " +
                      format_size(named->size_bytes != 0 ? named->size_bytes : disk.size_bytes);
    } else if (disk.partitions.empty()) {
        // Nothing of the disk was read (it may not answer): no file system is named.
        volume_line = format_translated("还没有读到分区 · {0}", format_size(disk.size_bytes));
    } else {
        volume_line = format_translated("Windows 不认识的文件系统 · {0}", format_size(disk.size_bytes));
    }
    std::uint64_t total = 0, free = 0;
    for (const auto& v : disk.volumes) {
        total += v.size_bytes;
        // Free space counts only where the size is known. Volumes of 100 with 40 free and of 0
        // with 10 free give total 100, free 40, used 60 and a fraction of 0.6.
        if (v.size_bytes != 0) free += v.free_bytes;
    }
    // Free space above the total gives 0; the unsigned subtraction would wrap to a huge number.
    const std::uint64_t used = total > free ? total - free : 0;
    const double fraction = total == 0 ? 0.0 : static_cast<double>(used) / static_cast<double>(total);

    std::string status, hint_title, hint, badge;
    // The order matters: a Windows holder comes first, then one of the own apps, but only while no
    // rescue is active. During a rescue such a disk falls through to the last branch and is shown
    // as read-only.
    if (disk.holder == "windows") {
        status = tr("由 Windows 使用");
        hint_title = tr("扫描前");
        hint = format_translated("需要 Windows 先让出 {0}", disk.holder_name);
        badge = "warn";
    } else if (disk.holder == kOtherApp && !worker.state.engine.rescue) {
        status = format_translated("由 {0} 使用", tr(disk.holder_name));
        hint_title = tr("提示");
        hint = tr("请先在那个 App 里关闭它");
        badge = "warn";
    } else {
        status = disk_kind_text(disk);
        hint_title = tr("提示");
        hint = format_translated("结果不能放在这块{0}上", status);
        badge = "ro";
    }
    const std::string subtitle = format_translated(
        "{0} · 磁盘 {1}{2}", disk.bus_type.empty() ? std::string(tr("本机")) : disk.bus_type,
        strip_drive_prefix(disk.bsd_name),
        disk.holder == "windows" ? std::string() : std::string(tr(" · 只读接入")));
    // The last argument says whether the usage is known: with no volume sizes the used and free
    // figures are only zeros.
    return card_map(disk_display_name(disk), status, subtitle, badge,
                    filesystem_display_name(disk.file_system), volume_line,
                    format_size(disk.size_bytes), format_size(used), format_size(free), hint_title,
                    hint, fraction, total != 0);
}

// An image made by imaging goes by its disk's name, any other by its file's.
std::string image_title(const Worker& worker, const std::string& path) {
    return kept_image_title(path, worker.state.disks).value_or(file_name_of(path));
}

DiskDetails image_card(const Worker& worker, const std::string& path) {
    // Used and free stay empty and usage is marked unknown, since only the file's length is read
    // here, not what the image holds.
    return card_map(image_title(worker, path), std::string(tr("磁盘镜像")),
                    std::string(tr("镜像文件 · 只读接入")), "ro", "", path,
                    format_size(file_length(path)), "", "", std::string(tr("提示")),
                    std::string(tr("镜像文件只读打开，不会被改动")), 0.0, false);
}

}  // namespace

// The key of a row, a disk's path or an image's, is what state.selected_disk is compared with.
// Callers must take row numbers from this sorted result and not from state.disks.
std::vector<DiskRow> disk_card_rows(const Worker& worker) {
    const auto& sources = rescue_sources(worker);
    std::vector<DiskRow> rows;
    for (const auto& disk : worker.state.disks) {
        DiskRow row;
        row.key = disk.disk_path;
        // A disk the current rescue serves is held by this app itself, so it stays available.
        row.held_by_other_app = disk.holder == kOtherApp && !is_source(sources, disk.disk_path);
        row.entry.display_name = ui_text(disk_display_name(disk));
        row.entry.detail_text = ui_text(volume_caption(disk));
        row.entry.unavailable = row.held_by_other_app;
        row.entry.ejectable = !row.held_by_other_app && disk.removable;
        row.entry.other_disk = row.held_by_other_app;
        rows.push_back(std::move(row));
    }
    for (const auto& path : worker.state.image_files) {
        DiskRow row;
        row.key = path;
        row.entry.display_name = ui_text(image_title(worker, path));
        row.entry.detail_text =
            ui_text(format_translated("磁盘镜像 · {0}", format_size(file_length(path))));
        rows.push_back(std::move(row));
    }
    // The stable sort moves disks held elsewhere to the end and otherwise keeps the order, with
    // disks in listing order ahead of image files.
    std::stable_sort(rows.begin(), rows.end(), [](const DiskRow& a, const DiskRow& b) {
        return !a.held_by_other_app && b.held_by_other_app;
    });
    return rows;
}

void post_engine_line(Worker& worker) {
    // engine_line is a function called at each post, so the text is made anew every time; it is
    // null while the engine is ready, and then nothing is posted.
    if (worker.state.engine_line) worker.post(update::ShowEngineNotReady{ui_text(worker.state.engine_line())});
}

void refresh_disks(Worker& worker) {
    auto& state = worker.state;
    // Set before the call, so a listing that fails also counts as the latest refresh.
    state.last_disk_refresh = worker.now();
    auto listed = call_answering_language(worker, [](EngineSession& session) { return list_disks(session); });
    if (!listed) {
        // A slow answer is a wait, not an engine that is gone: the list shown stays, and the
        // next listing tries again.
        const LocalText why(listed.error().message);
        // Both kinds of failure leave state.disks untouched and differ only in the line shown: a
        // slow answer keeps the error's own text, others are wrapped as the service not being
        // ready.
        if (is_slow_answer(listed.error())) {
            append_log("the disk listing did not answer in time");
            state.engine_line = why.maker();
        } else {
            state.engine_line = local_text("后台服务未就绪：{0}", why).maker();
        }
        post_engine_line(worker);
        return;
    }
    state.engine_line = nullptr;
    worker.post(update::ShowEngineReady{});
    // Seen now, so the window says the session ended at once rather than at the next click.
    if (state.engine.rescue && rescue_ended_behind(*state.engine.rescue, *listed)) {
        append_log("the disk listing no longer shows the rescue's disk held by it");
        // Must come before take_disk_listing: with the rescue gone there are no sources, so the
        // disk's fresh record is used instead of the remembered one.
        state.engine.rescue.reset();
    }
    take_disk_listing(worker, std::move(*listed));
}

void take_disk_listing(Worker& worker, std::vector<DiskRecord> listed) {
    auto& state = worker.state;
    // A copy, not a reference into the rescue, so the list stays valid throughout whatever happens
    // to the rescue.
    const auto sources = rescue_sources(worker);
    std::vector<DiskRecord> disks;
    for (auto& disk : listed) {
        // A served disk is shown with the record remembered from before it was served, its holder
        // cleared so that the card does not name one. If nothing is remembered, the listed record
        // is used as it came.
        if (is_source(sources, disk.disk_path)) {
            auto remembered = std::find_if(state.disk_memory.begin(), state.disk_memory.end(),
                                           [&](const DiskRecord& m) { return m.disk_path == disk.disk_path; });
            if (remembered != state.disk_memory.end()) {
                // Copied and not moved, because the memory is needed again at the next listing.
                DiskRecord copy = *remembered;
                copy.holder = "none";
                copy.holder_name.clear();
                disks.push_back(std::move(copy));
                continue;
            }
        }
        disks.push_back(std::move(disk));
    }
    state.disks = std::move(disks);
    for (const auto& disk : state.disks) {
        // Disks that are served or held by another of the apps do not renew the memory, so it
        // keeps what was last seen of them while they were free.
        if (disk.holder == kOtherApp || is_source(sources, disk.disk_path)) continue;
        // Erasing before adding keeps one entry for each path, the newest. A disk that leaves the
        // listing keeps its entry.
        std::erase_if(state.disk_memory,
                      [&](const DiskRecord& m) { return m.disk_path == disk.disk_path; });
        state.disk_memory.push_back(disk);
    }
    update_disk_card(worker);
}

void update_disk_card(Worker& worker) {
    auto& state = worker.state;
    auto rows = disk_card_rows(worker);
    auto has_key = [&](const std::string& key) {
        return std::any_of(rows.begin(), rows.end(), [&](const DiskRow& r) { return r.key == key; });
    };
    // A missing or stale selection is replaced only when neither a scan nor a listing is there to
    // depend on it. If a disk is unplugged during a scan, its path stays selected although it has
    // no row.
    if ((!state.selected_disk || !has_key(*state.selected_disk)) && !state.scan_job &&
        !state.listing) {
        auto free_row = std::find_if(rows.begin(), rows.end(),
                                     [](const DiskRow& r) { return !r.held_by_other_app; });
        // With every row held by another app, nothing is selected.
        state.selected_disk =
            free_row != rows.end() ? std::optional<std::string>(free_row->key) : std::nullopt;
    }

    update::ShowDiskList page;
    if (state.selected_disk) {
        for (std::size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].key != *state.selected_disk) continue;
            page.selected_disk = static_cast<int>(i);
            // The selected row has a disk record or is an image file; without a record the key is
            // taken as the image's path.
            const DiskRecord* disk = selected_disk_record(worker);
            page.disk_details = disk ? disk_card(worker, *disk) : image_card(worker, rows[i].key);
            break;
        }
    }
    // The entries are moved out here, so the selection and its card, which need the rows, are
    // worked out first.
    for (auto& row : rows) page.disks.push_back(std::move(row.entry));

    const auto folder = results_folder(worker);
    if (folder) {
        page.results_folder = ui_text(folder->path);
        std::string line = format_translated(
            "可用 {0}{1}", format_size(folder->free_bytes),
            folder->on_external_disk ? std::string(tr(" · 外接磁盘，写入较慢，请确认空间够用"))
                                     : std::string());
        const DiskRecord* disk = selected_disk_record(worker);
        // A free size of 0 is taken as unknown and gives no warning. With 500 GB free and a 1 TB
        // disk selected the warning is added; with an image selected there is no record to
        // compare.
        if (disk && folder->free_bytes != 0 && folder->free_bytes < disk->size_bytes)
            line += tr("，比这块盘小：找到的文件多时可能放不下");
        page.results_folder_note = ui_text(line);
    } else {
        // No folder to open: said as the note, so the card draws no link for it.
        page.results_folder.clear();
        page.results_folder_note = ui_tr("（没有可用的本地磁盘）");
    }
    for (const auto& result : list_previous_results(worker)) {
        DiskListEntry entry;
        entry.display_name = ui_text(result.display_name);
        entry.detail_text = ui_text(result.caption);
        page.found_results.push_back(std::move(entry));
    }
    // -1 tells the page that no earlier result is selected.
    page.selected_result = state.selected_result ? static_cast<int>(*state.selected_result) : -1;
    page.session_active = state.engine.rescue.has_value();
    worker.post(std::move(page));
}

}  // namespace apps
