/*
 * Decides whether a job that would alter a guest drive may start, and ties it to the device it
 * names. The form is classified first, so other jobs pass without any traffic to the guest. A
 * changing job is refused on a read-only drive; otherwise one probeStorage exchange fetches text
 * records, which are searched by path for the size and serial to put in the form.
 */
#include "engine/core/tool_jobs.hpp"

#include <vector>

#include <fmt/format.h>

#include "qvproto/guest_replies.hpp"

namespace engine {
namespace {

using qvproto::StatusCode;

// A fsck counts as changing only with repair=1. A missing or unlisted kind counts as not changing,
// so a new job kind that writes has to be added here to be checked.
bool is_changing_job(const qvproto::TextMap& form) {
    auto kind = qvproto::text_map_get(form, "kind");
    if (!kind) return false;
    if (*kind == "fsck") return qvproto::text_map_get(form, "repair") == "1";
    return *kind == "mkfs" || *kind == "undo_repair";
}

// The storage view: one form-text record per non-empty line.
std::vector<qvproto::TextMap> storage_records(const qvproto::Bytes& body) {
    std::vector<qvproto::TextMap> records;
    std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // On a last line without a newline, end is npos; npos + 1 would wrap to 0 and give the
        // same line again without end.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) records.push_back(qvproto::decode_form(line));
    }
    return records;
}

// The result points into records, which must outlive it.
const qvproto::TextMap* block_record(const std::vector<qvproto::TextMap>& records, std::string_view path) {
    for (const auto& record : records)
        if (qvproto::text_map_get(record, qvproto::probe::kind) == "block" &&
            qvproto::text_map_get(record, qvproto::probe::path) == path)
            return &record;
    return nullptr;
}

}  // namespace

CommandResult<void> check_tool_job(qvproto::TextMap& form, SharedGuestConnection& session,
                                   const std::string& guest_device, bool read_only) {
    if (!is_changing_job(form)) return {};
    if (read_only)
        return std::unexpected(command_failure(StatusCode::Refused, "The drive is served read-only: it is not changed"));
    auto device = qvproto::text_map_get(form, "device").value_or("");
    if (device.empty()) return std::unexpected(command_failure(StatusCode::BadRequest, "No device given"));

    auto view = shared_guest_exchange(
        session, qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::probeStorage), qvproto::Bytes{}));
    if (!view) return std::unexpected(guest_failure(view.error()));
    const auto records = storage_records(view->body);
    const auto* found = block_record(records, device);
    if (found == nullptr)
        return std::unexpected(command_failure(
            StatusCode::Refused, fmt::format("The engine could not read the identity of {}; it is not changed", device)));

    // Only an absent serial is taken from guest_device's record; the size always comes from the
    // named device itself.
    auto serial = qvproto::text_map_get(*found, qvproto::probe::serial);
    if (!serial) {
        const auto* whole = block_record(records, guest_device);
        if (whole != nullptr) serial = qvproto::text_map_get(*whole, qvproto::probe::serial);
    }
    form["expect_size"] = qvproto::text_map_get(*found, qvproto::probe::size).value_or("");
    form["expect_serial"] = serial.value_or("");
    return {};
}

}  // namespace engine
