/*
 * Shows a folder of a running rescue's guest as a read-only drive letter, and takes it away again.
 * Letters are moved in and out of the session under drives_lock, but mounted and dropped outside
 * it, so other users of the map do not wait for that work. Because the rescue may end or gain
 * another letter meanwhile, the session is looked up afresh afterwards. The record's two finder
 * paths follow the letter, and a change to them is announced.
 */
#include "engine/core/rescue_finder.hpp"

#include <fmt/format.h>

#include "engine/core/letter_settings.hpp"
#include "engine/core/rescue_stop.hpp"
#include "qvproto/try.hpp"
#include "qvwin/base/security_descriptor.hpp"

namespace engine {
namespace {

// Walks the path one component at a time and refuses a whole component of two dots: "/a/../b"
// fails, "/a/..b" passes. After the last component start becomes size + 1, which ends the loop
// before compare could throw for a start beyond the end.
bool is_guest_folder(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        if (path.compare(start, end - start, "..") == 0 && end - start == 2) return false;
        start = end + 1;
    }
    return true;
}

// Drops one trailing slash first, so "/mnt/data/" gives "data"; for "/" the result is empty.
std::string last_component(std::string path) {
    if (!path.empty() && path.back() == '/') path.pop_back();
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Sets both paths together, nullopt for both when the letter is gone. The record is copied under
// the lock so that the event goes out after it is released; an id no longer in the map gives
// nullopt and no event.
std::optional<qvproto::RescueRecord> set_rescue_finder_paths(EngineState& engine, const std::string& id,
                                                             std::optional<std::string> mount_point,
                                                             std::optional<std::string> guest_folder) {
    qvproto::RescueRecord record;
    uid_t owner = 0;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.rescues.find(id);
        if (found == engine.drives.rescues.end()) return std::nullopt;
        found->second.record.finder_path = std::move(mount_point);
        found->second.record.finder_guest_path = std::move(guest_folder);
        record = found->second.record;
        owner = found->second.owner_uid;
    }
    broadcast_event(engine, qvproto::rescue_event("rescueChanged", record), owner);
    return record;
}

CommandResult<qvproto::RescueRecord> rescue_reply_or_gone(std::optional<qvproto::RescueRecord> record,
                                                          const std::string& id) {
    if (!record) return std::unexpected(command_failure(qvproto::StatusCode::NotFound, fmt::format("No rescue {}", id)));
    return std::move(*record);
}

}  // namespace

CommandResult<qvproto::RescueRecord> handle_show_rescue_in_finder(EngineState& engine, const std::string& id,
                                                                  const qvproto::ClientInfo& client,
                                                                  std::optional<uid_t> caller_uid,
                                                                  const qvproto::TextMap& arguments) {
    // A missing path becomes empty and is refused below as a bad request.
    std::string path = qvproto::text_map_get(arguments, "path").value_or("");
    std::string volume_name = qvproto::text_map_get(arguments, "volumeName").value_or("");
    if (!is_guest_folder(path)) {
        return std::unexpected(
            command_failure(qvproto::StatusCode::BadRequest, fmt::format("not a guest folder: {}", path)));
    }
    std::shared_ptr<UtilityVm> vm;
    std::unique_ptr<letters::LetterMount> old_letter;
    letters::CallWatchMaker spec_watch;
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_rescue(engine.drives.rescues, id, client, caller_uid);
        KV_TRY(own);
        RescueSession& rescue = **own;
        if (rescue.record.state != "ready" || !rescue.vm) {
            return std::unexpected(command_failure(qvproto::StatusCode::Unavailable, "The rescue is not running"));
        }
        vm = rescue.vm;
        // Taking the old letter out here, before the new one is mounted, keeps to one letter per
        // rescue; the session holds none until the mount succeeds.
        old_letter = std::move(rescue.letter);
        std::vector<WatchedDisk> disks;
        for (std::size_t i = 0; i < rescue.exports.size(); ++i)
            disks.push_back({i < rescue.record.sources.size() ? rescue.record.sources[i] : fmt::format("{}/{}", id, i),
                             rescue.exports[i].disk});
        spec_watch = letter_call_watch(engine, std::move(disks), vm->runtime_id);
    }
    bool replaced = old_letter != nullptr;
    old_letter.reset();

    letters::LetterSpec spec;
    spec.session = id;
    spec.root = path;
    spec.label = volume_name.empty() ? last_component(path) : volume_name;
    spec.fs_type = "Kestrelvane";
    spec.write_limit = letter_max_body(*vm);
    spec.read_only = true;
    // Only the administrators and the app's own user reach the letter.
    if (caller_uid) spec.owner_sid = qvwin::user_sid(*caller_uid);
    spec.on_log = letter_log_writer(engine);
    spec.call_watch = std::move(spec_watch);
    auto mounted = letters::mount_letter(std::move(spec), letter_connector(vm));
    if (!mounted) {
        // The old letter is already gone, so a failed mount must also clear the paths that still
        // name it.
        if (replaced) set_rescue_finder_paths(engine, id, std::nullopt, std::nullopt);
        return std::unexpected(command_failure(qvproto::StatusCode::Refused, mounted.error()));
    }
    std::string mount_point = (*mounted)->letter();
    log_line(engine, fmt::format("{}: {} at {} (read-only)", id, path, mount_point));
    // Receives whichever letter must go: one that another call stored meanwhile, or the new one
    // when the rescue ended during the mount. It is dropped only after the lock is released.
    std::unique_ptr<letters::LetterMount> aside;
    {
        std::lock_guard g(engine.drives_lock);
        auto found = engine.drives.rescues.find(id);
        if (found != engine.drives.rescues.end()) {
            aside = std::move(found->second.letter);
            found->second.letter = std::move(*mounted);
        } else {
            aside = std::move(*mounted);
        }
    }
    // When the rescue has ended, this finds no record and the reply is NotFound.
    auto reply = rescue_reply_or_gone(set_rescue_finder_paths(engine, id, mount_point, path), id);
    aside.reset();
    return reply;
}

CommandResult<qvproto::RescueRecord> handle_remove_rescue_from_finder(EngineState& engine, const std::string& id,
                                                                      const qvproto::ClientInfo& client,
                                                                      std::optional<uid_t> caller_uid) {
    std::unique_ptr<letters::LetterMount> letter;
    {
        std::lock_guard g(engine.drives_lock);
        auto own = find_own_rescue(engine.drives.rescues, id, client, caller_uid);
        KV_TRY(own);
        // A rescue without a letter is no error: its paths are cleared and its record returned all
        // the same.
        letter = std::move((*own)->letter);
    }
    if (letter) {
        log_line(engine, fmt::format("{}: drive letter {} removed", id, letter->letter()));
        letter.reset();
    }
    return rescue_reply_or_gone(set_rescue_finder_paths(engine, id, std::nullopt, std::nullopt), id);
}

}  // namespace engine
