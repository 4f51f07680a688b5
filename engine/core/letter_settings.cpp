/*
 * Builds the values and callbacks a mounted drive letter works with. The returned functions are
 * called later, so they capture shared pointers and copies in place of the engine reference they
 * were built from. drive_volume_label stands apart and only turns a label and a file system name
 * into text.
 */
#include "engine/core/letter_settings.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engine/core/ascii_text.hpp"
#include "qvproto/guest_replies.hpp"

namespace engine {
namespace {

constexpr std::uint64_t kDefaultMaxBody = 16384;

bool only_white_space(const std::string& text) {
    return text.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
}

// Names outside the table come back in capitals: `ntfs` is not found and becomes `NTFS`.
std::string family_name(const std::string& file_system) {
    static const std::map<std::string, std::string, std::less<>> names{
        {"", "Kestrelvane"}, {"xfs", "XFS"},   {"zfs", "ZFS"},   {"hfs", "Mac"},   {"hfsplus", "Mac"},
        {"ext2", "Ext2"},    {"ext3", "Ext3"}, {"ext4", "Ext4"}, {"f2fs", "F2FS"}, {"apfs", "APFS"},
        {"btrfs", "Btrfs"}};
    const std::string lower = ascii_lower(file_system);
    if (auto found = names.find(lower); found != names.end()) return found->second;
    std::string upper = lower;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper;
}

}  // namespace

std::uint64_t letter_max_body(const UtilityVm& vm) {
    auto text = qvproto::text_map_get(vm.status_fields, qvproto::status_set::max_body).value_or("");
    return plus_decimal<std::uint64_t>(text).value_or(kDefaultMaxBody);
}

letters::GuestConnector letter_connector(std::shared_ptr<UtilityVm> vm) {
    return std::make_shared<const std::function<std::expected<GuestConnection, std::string>()>>(
        [vm = std::move(vm)]() { return open_guest_connection(*vm); });
}

letters::CallWatchMaker letter_call_watch(const EngineState& engine, std::vector<WatchedDisk> disks,
                                          const qvwin::GUID& runtime_id) {
    // Read once here, so a later change of engine.silent_disk_limit does not reach a maker already
    // built.
    const auto limit = std::min(engine.silent_disk_limit, kLetterCallLimit);
    return [limit, disks = std::move(disks), runtime_id](const qvproto::GuestMessage& request) -> ExchangeWatch {
        // The words are logged by the letter with the call's failure.
        auto cut = std::make_shared<std::optional<std::string>>();
        auto watch = request_watch(letter_call_bound(request, limit), disks, runtime_id,
                                   std::string(qvproto::guest_op_name(request.command)), *cut);
        // The lambda holds `cut` without using it, because the watch was built on the optional
        // inside it and that must live as long.
        return [cut, watch = std::move(watch)] { return watch(); };
    };
}

std::function<void(const std::string&)> letter_log_writer(const EngineState& engine) {
    return [log = engine.log](const std::string& line) {
        if (log) qvwin::log_line(*log, line);
    };
}

// A label of white space alone counts as none, while a real one is returned untrimmed: two spaces
// on ext4 give `Ext4 磁盘`.
std::string drive_volume_label(const std::string& label, const std::string& file_system) {
    if (!only_white_space(label)) return label;
    return fmt::format("{} 磁盘", family_name(file_system));
}

}  // namespace engine
