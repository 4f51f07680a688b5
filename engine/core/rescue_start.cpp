/*
 * Starts a rescue: checks the request, ends the app's earlier rescues, reserves a place in the
 * map, then brings up a VM with the source disks attached and the workspace mounted. The session
 * enters the map as starting before the slow work, and claims, exports and the VM are stored in it
 * as they are obtained, where end_rescue finds them when the start fails. The operations lock
 * covers the work from the limit check until the start succeeds or fails, while drives_lock is
 * taken only for short accesses to the map.
 */
#include "engine/core/rescue_start.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "engine/core/crash_hook.hpp"
#include "engine/core/disk_claiming.hpp"
#include "engine/core/disk_list.hpp"
#include "engine/core/disk_paths.hpp"
#include "engine/core/disk_taking.hpp"
#include "engine/core/rescue_stop.hpp"
#include "engine/core/rescue_workspace.hpp"
#include "engine/core/test_throw.hpp"
#include "engine/core/vm_requirements.hpp"
#include "qvproto/reason_codes.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/file_names.hpp"
#include "qvwin/base/system_helpers.hpp"

namespace engine {
namespace {

// How long a probe of a source disk may read without an answer before its rescue is refused.
constexpr std::chrono::seconds kSourceAnswerWait{5};

using qvproto::StatusCode;

// A source as the app wrote it and what the path check found; physical_number is set for a
// physical disk and empty for an image.
struct Source {
    std::string text;
    DiskPathKind kind;
};

// What the VM start needs of the request.
struct RescuePlan {
    std::string id;
    qvproto::ClientInfo client;
    std::vector<Source> sources;
    bool force = false;
    // The folder the VM shares: for a workspace the app gave, the path of its held handle, not the
    // name in the record.
    std::filesystem::path share;
    const qvwin::PipeConnection* connection = nullptr;
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The lowest number from 1 that no rescue holds: with 1 and 3 taken it gives 2. The caller holds
// drives_lock during the search, and the operations lock until the slot is in the map, or two
// starts could get the same one.
unsigned first_free_slot(const std::map<std::string, RescueSession>& rescues) {
    for (unsigned slot = 1;; ++slot) {
        bool used = false;
        for (const auto& [id, rescue] : rescues) used = used || rescue.slot == slot;
        if (!used) return slot;
    }
}

// Runs `store` on the rescue when it is still in the map; false when it went away.
template <typename Store>
bool store_in_rescue(EngineState& engine, const std::string& id, Store store) {
    std::lock_guard g(engine.drives_lock);
    auto found = engine.drives.rescues.find(id);
    if (found == engine.drives.rescues.end()) return false;
    store(found->second);
    return true;
}

// Claims each source before opening it, then checks the opened disk against the claim. Disks come
// back in the order of the sources, which image_sources_inside and the export numbers rely on. On
// a failure the claims of earlier sources are already in the session, where end_rescue finds them.
CommandResult<std::vector<std::shared_ptr<qvwin::RawDisk>>> claim_and_take_sources(EngineState& engine,
                                                                                   const RescuePlan& plan) {
    std::vector<std::shared_ptr<qvwin::RawDisk>> disks;
    for (const auto& source : plan.sources) {
        auto claim = claim_for_app(engine, source.text, plan.client);
        KV_TRY(claim);
        auto disk = take_disk_from_windows(source.text, source.kind.physical_number.has_value(), false, plan.force,
                                           *plan.connection);
        KV_TRY(disk);
        KV_TRY(check_claim_covers(claim->id(), source.text, **disk));
        // A rescue that went away meanwhile lets the claim go at once.
        if (!store_in_rescue(engine, plan.id, [&](RescueSession& r) { r.claims.push_back(std::move(*claim)); }))
            qvwin::release_claim(*claim);
        (*disk)->log = engine.log;
        if (auto locked = qvwin::locked_volume_count(**disk); locked > 0)
            log_line(engine, fmt::format("{}: {} Windows volume(s) of {} locked", plan.id, locked, source.text));
        log_unlocked_volumes(engine, plan.id, **disk);
        disks.push_back(std::move(*disk));
    }
    return disks;
}

// Every name under which an image source lies in the shared folder, relative to it. The guest
// writes its results there, so these are shared read-only: writing one would change a disk while
// it is recovered. The names come from the opened source, never from its name looked up again; a
// source whose names cannot be found is not served.
CommandResult<std::vector<std::filesystem::path>> image_sources_inside(
    const RescuePlan& plan, const std::vector<std::shared_ptr<qvwin::RawDisk>>& disks) {
    std::vector<std::filesystem::path> inside;
    for (std::size_t i = 0; i < plan.sources.size() && i < disks.size(); ++i) {
        if (plan.sources[i].kind.physical_number) continue;
        auto names = qvwin::names_in_folder(disks[i]->handle.get(), plan.share.string());
        if (!names)
            return std::unexpected(command_failure(
                StatusCode::Refused,
                fmt::format("cannot tell where {} lies in the workspace: {}", plan.sources[i].text, names.error())));
        inside.insert(inside.end(), names->begin(), names->end());
    }
    return inside;
}

// Runs with the operations lock held by its caller and returns at the first failure, leaving what
// was stored in the session for end_rescue to tear down. The order matters: the images' names come
// from the opened disks and must be known before the VM starts, because they are part of its share
// options; the disks, the share and the guest link need the running VM.
CommandResult<void> start_rescue_vm(EngineState& engine, const RescuePlan& plan) {
    auto disks = claim_and_take_sources(engine, plan);
    KV_TRY(disks);
    auto hcs = require_hcs(engine);
    KV_TRY(hcs);
    auto images = require_guest_images(engine);
    KV_TRY(images);
    auto read_only = image_sources_inside(plan, *disks);
    KV_TRY(read_only);

    VmStartOptions options;
    options.console_log = engine.data_folder / fmt::format("guest-console-{}.log", plan.id);
    options.host_share = HostShare{plan.share, false, std::move(*read_only)};
    options.policy = "readonly";
    options.memory_mb = kVmMemoryMb;
    options.guest_deadline = engine.guest_deadline;
    auto started = start_utility_vm(*hcs, *images, options, engine.log);
    if (!started) return std::unexpected(vm_start_failure(started.error()));
    std::shared_ptr<UtilityVm> vm = *started;
    // Stored before any disk is attached, so that a failure further down still leaves the VM where
    // end_rescue stops it.
    if (!store_in_rescue(engine, plan.id, [&](RescueSession& r) { r.vm = vm; })) stop_utility_vm(*vm);

    for (std::uint32_t i = 0; i < disks->size(); ++i) {
        // Export i belongs to source i: "r7/1" is the second source of rescue r7.
        const std::string name = fmt::format("{}/{}", plan.id, i);
        auto attached = attach_drive(engine.log, *vm, i, (*disks)[i], name, false);
        KV_TRY(attached);
        // The export is moved into the session only when the rescue is still there; otherwise it
        // is intact and stopped here.
        if (!store_in_rescue(engine, plan.id,
                             [&](RescueSession& r) { r.exports.push_back(std::move(attached->exported)); }))
            stop_export(attached->exported, name, *engine.log);
    }

    throw_if_test_asks(engine, "start");
    // The guest writes its results into this share, so a rescue that cannot mount it fails here
    // instead of becoming ready.
    auto shared = vm_guest_request(
        *vm, qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::mountHostShare), qvproto::Bytes{}));
    if (!shared)
        return std::unexpected(command_failure(
            StatusCode::Unavailable, fmt::format("the workspace is not available in the guest: {}", shared.error().to_string())));

    // Opened during the start, so that a guest that takes no connection fails the start and not
    // the app's first request.
    auto link = open_guest_connection(*vm);
    if (!link) return std::unexpected(command_failure(StatusCode::Unavailable, link.error()));
    auto shared_link =
        std::make_shared<SharedGuestConnection>(std::move(*link), vm->runtime_id, kRescueSpareGuestLinks);
    store_in_rescue(engine, plan.id, [&](RescueSession& r) { r.guest_link = shared_link; });
    return {};
}

// Steps before any rescue exists: role, sources, limits, workspace.
struct CheckedRequest {
    std::vector<Source> sources;
    bool force = false;
    std::optional<WorkspaceLock> workspace;
};

// Runs before handle_start_rescue ends anything, so a refusal here leaves the app's running rescue
// as it was. A workspace lock taken on the way is handed over in the result, and its held handle
// later gives the path that the VM shares.
CommandResult<CheckedRequest> check_request(EngineState& engine, const qvproto::ClientInfo& client,
                                            const qvproto::TextMap& arguments,
                                            const qvwin::PipeConnection& connection) {
    if (!engine.rescue || !qvproto::is_recovery_edition(client.edition))
        return std::unexpected(
            command_failure(StatusCode::Refused, "Rescues are for the Data Recovery apps (rescue engine)"));
    auto texts = split_sources(qvproto::text_map_get(arguments, "sources").value_or(""));
    if (texts.empty()) return std::unexpected(command_failure(StatusCode::BadRequest, "No sources"));

    CheckedRequest checked;
    for (auto& text : texts) {
        auto kind = check_disk_path(engine, text);
        KV_TRY(kind);
        checked.sources.push_back({std::move(text), *kind});
    }
    for (const auto& source : checked.sources)
        if (still_releasing(source.text, *engine.log))
            return std::unexpected(command_failure(
                StatusCode::Busy,
                fmt::format("{} 上一次关闭时，Windows 的读写卡住了，还没有完全放开。请稍等一会儿再试；一直不行就拔下重插，或重启电脑。",
                            source.text),
                {reason_field(qvproto::reason::kStillReleasing),
                 {std::string(qvproto::reason::kSourceField), source.text}}));
    if (checked.sources.size() > kMaxRescueSources)
        return std::unexpected(
            command_failure(StatusCode::LimitReached, fmt::format("At most {} sources", kMaxRescueSources)));
    // Only the exact text "1" forces; a missing value or "true" does not.
    checked.force = qvproto::text_map_get(arguments, "force") == "1";

    auto workspace = qvproto::text_map_get(arguments, "workspace").value_or("");
    if (!workspace.empty()) {
        std::vector<std::uint32_t> source_disks;
        for (const auto& source : checked.sources)
            if (source.kind.physical_number) source_disks.push_back(*source.kind.physical_number);
        auto lock = check_workspace(engine, workspace, source_disks, connection);
        KV_TRY(lock);
        checked.workspace = std::move(*lock);
    }
    return checked;
}

std::string joined_sources(const std::vector<Source>& sources) {
    std::string out;
    for (const auto& source : sources) out += (out.empty() ? "" : ", ") + source.text;
    return out;
}

}  // namespace

// Takes one source per line, trims blanks at both ends and drops empty lines, keeping order and
// duplicates: " a\r\n\n b " gives "a" and "b". The trimmed carriage return makes Windows line ends
// work; spaces inside a name stay.
std::vector<std::string> split_sources(std::string_view text) {
    std::vector<std::string> sources;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (!line.empty() && is_blank(line.front())) line.remove_prefix(1);
        while (!line.empty() && is_blank(line.back())) line.remove_suffix(1);
        if (!line.empty()) sources.emplace_back(line);
    }
    return sources;
}

// Goes from checks to steps that must be undone. Sources are probed before the earlier rescues
// end; those end before the operations lock is taken, because end_rescue takes it too; and
// drives_lock is not held while the VM starts. Returns the record only once the rescue is ready; a
// refusal before the session enters the map leaves no new rescue behind.
CommandResult<qvproto::RescueRecord> handle_start_rescue(EngineState& engine, const qvproto::ClientInfo& client,
                                                         const qvproto::TextMap& arguments,
                                                         std::uint64_t connection_id,
                                                         const qvwin::PipeConnection& connection) {
    auto checked = check_request(engine, client, arguments, connection);
    KV_TRY(checked);
    // A source disk that does not answer is refused before it replaces the app's other rescue.
    for (const auto& source : checked->sources)
        if (source.kind.physical_number &&
            !disk_answers_probe(engine, *source.kind.physical_number, kSourceAnswerWait)) {
            log_line(engine, fmt::format("rescue refused: {} does not answer reads", source.text));
            return std::unexpected(command_failure(
                StatusCode::Refused, fmt::format("{} does not answer reads", source.text),
                {reason_field(qvproto::reason::kDiskNoAnswer)}));
        }

    // The app's earlier rescues are those of the same identity and the same OS user: another
    // user's rescue is never ended from here.
    const std::optional<uid_t> caller =
        connection.peer() ? std::optional<uid_t>(connection.peer()->uid) : std::nullopt;
    // Without peer credentials caller is empty, which equals no uid, so nothing is replaced. The
    // ids are gathered first because end_rescue takes drives_lock and erases from the map.
    std::vector<std::string> own;
    {
        std::lock_guard g(engine.drives_lock);
        for (const auto& [id, rescue] : engine.drives.rescues)
            if (rescue.record.owner.bundle_id == client.bundle_id && caller == rescue.owner_uid)
                own.push_back(id);
    }
    for (const auto& id : own) end_rescue(engine, id, "replaced");

    // Held until the start succeeds or fails, so that end_rescue cannot take this session away
    // halfway and another start cannot pass the limit check between the count and the insertion.
    // stopping is read only now, since the wait for the lock may have been long.
    auto operations = engine.operations_lock.lock();
    if (engine.stopping.load())
        return std::unexpected(command_failure(StatusCode::Unavailable, "后台服务正在停止，请稍后再试。"));

    RescueSession session;
    {
        std::lock_guard g(engine.drives_lock);
        auto& rescues = engine.drives.rescues;
        if (rescues.size() >= kMaxRescues)
            return std::unexpected(
                command_failure(StatusCode::LimitReached, fmt::format("At most {} rescues run at once", kMaxRescues),
                                {reason_field(qvproto::reason::kRescueSlotsTaken)}));
        const uid_t account = engine.accounts->account_of(caller.value_or(static_cast<uid_t>(-1)));
        // Counts by account, not by uid, so users whose uids give the same account are counted
        // together.
        const auto mine = std::ranges::count_if(rescues, [&](const auto& entry) {
            return engine.accounts->account_of(entry.second.owner_uid) == account;
        });
        const auto roots = std::ranges::count_if(rescues, [](const auto& entry) { return entry.second.owner_uid == 0; });
        if (!share_allows(kRescueRules, account, rescues.size(), static_cast<std::uint64_t>(mine), 1,
                          static_cast<std::uint64_t>(roots)))
            return std::unexpected(command_failure(
                StatusCode::LimitReached, "This user already runs a rescue; the other is kept for others",
                {reason_field(qvproto::reason::kRescueSlotsTaken)}));
        // The number only grows, even when a later step fails; the slot, in contrast, is reused
        // once its rescue is gone.
        session.record.id = fmt::format("r{}", engine.drives.next_rescue_number++);
        session.slot = first_free_slot(rescues);
    }
    const std::string id = session.record.id;

    std::filesystem::path share;
    if (checked->workspace) {
        share = checked->workspace->path;
    } else {
        auto made = default_workspace(engine, session.slot, connection);
        KV_TRY(made);
        share = *made;
    }

    // An app-given folder is shared through its held handle, which the session keeps open for
    // the whole start (ends wait for the operations lock): its name may lead elsewhere by now.
    const std::filesystem::path vm_share =
        checked->workspace ? std::filesystem::path(qvwin::held_folder_path(checked->workspace->handle)) : share;
    session.record.owner = client;
    for (const auto& source : checked->sources) session.record.sources.push_back(source.text);
    session.record.state = "starting";
    session.record.host_share_path = share.string();
    // Moved only after vm_share was formed from the handle; from here the session keeps the folder
    // held.
    session.workspace_lock = std::move(checked->workspace);
    session.owner_uid = caller.value_or(0);
    session.owner_connection = connection_id;
    session.owner_pid = qvwin::pipe_client_process_id(connection);
    if (session.owner_pid) session.owner_image = qvwin::process_image_path(*session.owner_pid).value_or("");
    const qvproto::RescueRecord starting = session.record;
    {
        std::lock_guard g(engine.drives_lock);
        engine.drives.rescues.emplace(id, std::move(session));
    }
    broadcast_event(engine, qvproto::rescue_event("rescueChanged", starting), caller.value_or(0));
    log_line(engine, fmt::format("Starting rescue {} for {}: {} (read-only), workspace {}", id, client.bundle_id,
                                 joined_sources(checked->sources), share.string()));

    RescuePlan plan{id, client, checked->sources, checked->force, vm_share, &connection};
    // An exception becomes an ordinary failure here, so both take the cleanup below; otherwise a
    // throw would leave the rescue in the map as starting.
    if (auto started = failure_on_throw<CommandResult<void>>(*engine.log, [&] { return start_rescue_vm(engine, plan); });
        !started) {
        log_line(engine, fmt::format("Rescue {} failed to start: {}", id, started.error().message));
        { auto released = std::move(operations); }
        // end_rescue takes the operations lock itself, so this start has let go of its own just
        // above. The error is kept in started and returned after the teardown.
        end_rescue(engine, id, "closed");
        return std::unexpected(std::move(started.error()));
    }

    std::optional<qvproto::RescueRecord> ready;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.rescues.find(id);
        if (found != engine.drives.rescues.end()) {
            found->second.record.state = "ready";
            ready = found->second.record;
        }
    }
    if (!ready) return std::unexpected(command_failure(StatusCode::NotFound, "the rescue went away"));
    broadcast_event(engine, qvproto::rescue_event("rescueChanged", *ready), caller.value_or(0));
    return *ready;
}

}  // namespace engine
