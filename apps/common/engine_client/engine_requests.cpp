#include "apps/common/engine_client/engine_requests.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <iterator>

#include "apps/common/base/large_pages.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "qvproto/app_messages.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/pipe_frame.hpp"
#include "qvproto/reply_reading.hpp"
#include "qvproto/try.hpp"

namespace apps {
namespace {

constexpr std::string_view kListingPage = "4096";

constexpr std::size_t kReadAhead = 65536;
// The room a listing of more than one page starts with: a folder of a million fits in it. Only
// the entries written take memory, and a folder that outgrew a smaller room had every entry so
// far moved to fresh memory at each step (at 300,000 a quarter of the reading's time).
constexpr std::size_t kRoomOfManyPages = std::size_t{1} << 20;
// The platform's "the wait timed out" (ERROR_TIMEOUT): a reply not there by the call's deadline.
constexpr int kWaitTimedOut = 1460;
// The guest's input/output error (EIO): an unreadable folder that named no error of its own.
constexpr std::int64_t kGuestIoError = EIO;

// The link's pipe, with reads that give up once the call's deadline has passed. Small reads
// are served from one larger read, kept with the link.
class ReplyStream final : public qvproto::ByteStream {
  public:
    ReplyStream(EngineLink& link, std::optional<std::chrono::milliseconds> deadline) : link_(link) {
        restart(deadline);
    }
    // The deadline counted again from now, as for each page of a listing.
    void restart(std::optional<std::chrono::milliseconds> deadline) {
        until_.reset();
        if (deadline) until_ = std::chrono::steady_clock::now() + *deadline;
    }
    // Counts the bytes a frame took, so a deadline met before the frame began is told apart
    // from one met in its middle.
    void begin_frame() { taken_ = 0; }
    bool frame_begun() const { return taken_ != 0; }
    std::expected<std::size_t, qvproto::IoError> read_some(std::span<std::byte> buffer) override {
        auto got = take(buffer);
        if (got) taken_ += *got;
        return got;
    }
    std::expected<std::size_t, qvproto::IoError> write_some(
        std::span<const std::byte> buffer) override {
        return qvwin::pipe_write(link_.pipe, buffer);
    }

  private:
    std::expected<std::size_t, qvproto::IoError> take(std::span<std::byte> buffer) {
        auto& ahead = link_.read_ahead;
        if (link_.read_ahead_at == ahead.size() && buffer.size() < kReadAhead) {
            ahead.resize(kReadAhead);
            auto got = read_pipe(ahead);
            ahead.resize(got ? *got : 0);
            link_.read_ahead_at = 0;
            if (!got || *got == 0) return got;
        }
        if (link_.read_ahead_at == ahead.size()) return read_pipe(buffer);
        std::size_t n = std::min(buffer.size(), ahead.size() - link_.read_ahead_at);
        std::memcpy(buffer.data(), ahead.data() + link_.read_ahead_at, n);
        link_.read_ahead_at += n;
        return n;
    }
    std::expected<std::size_t, qvproto::IoError> read_pipe(std::span<std::byte> buffer) {
        if (!until_) return qvwin::pipe_read(link_.pipe, buffer);
        auto rest = std::chrono::duration_cast<std::chrono::milliseconds>(
            *until_ - std::chrono::steady_clock::now());
        return qvwin::pipe_read_within(link_.pipe, buffer,
                                       std::max(rest, std::chrono::milliseconds(0)));
    }

    EngineLink& link_;
    std::optional<std::chrono::steady_clock::time_point> until_;
    std::size_t taken_ = 0;
};

EngineError missing_member() {
    return broken_link_error(qvproto::invalid_data("invalid data"));
}

}  // namespace

qvproto::EngineRequest new_engine_request(std::string_view operation, const EngineLink& link) {
    qvproto::EngineRequest request;
    request.operation = std::string(operation);
    request.client = link.client;
    return request;
}

namespace {

std::expected<void, EngineError> send_request(EngineLink& link, const qvproto::EngineRequest& request,
                                              ReplyStream& stream) {
    if (link.broken)
        return std::unexpected(broken_link_error(qvproto::IoError{
            qvproto::IoErrorKind::UnexpectedEof, 0, "the connection to the engine broke"}));
    auto written = qvproto::write_pipe_frame(stream, qvproto::kFrameRequest,
                                             qvproto::write_request_envelope(request));
    if (!written) {
        // A request too large for a frame never reached the pipe, which stays usable.
        if (written.error().kind != qvproto::IoErrorKind::InvalidInput) link.broken = true;
        return std::unexpected(broken_link_error(written.error()));
    }
    return {};
}

// A reply that had not begun by the deadline still comes whole later: the link serves on and
// reads it off first. One cut off in its middle leaves the link unreadable.
EngineError failed_read(EngineLink& link, const ReplyStream& stream,
                        const qvproto::IoError& failure) {
    const bool timed_out =
        failure.kind == qvproto::IoErrorKind::Os && failure.os_code == kWaitTimedOut;
    if (timed_out && !stream.frame_begun()) {
        ++link.late_replies;
        return slow_answer_error();
    }
    link.broken = true;
    return broken_link_error(failure);
}

std::expected<qvproto::EngineReply, EngineError> receive_reply(EngineLink& link, ReplyStream& stream) {
    qvproto::ReceivedFrame received;
    for (;;) {
        stream.begin_frame();
        auto read = qvproto::read_reply_frame(stream, link.reply_rooms);
        if (!read) return std::unexpected(failed_read(link, stream, read.error()));
        if (read->frame.kind != qvproto::kFrameReply) continue;  // events that came first are dropped
        if (link.late_replies > 0) {
            --link.late_replies;  // the answer to a call that stopped waiting for it
            continue;
        }
        received = std::move(*read);
        break;
    }
    auto reply = qvproto::read_reply_envelope(received);
    if (!reply) return std::unexpected(EngineError{std::move(reply.error()), qvproto::status_number(qvproto::StatusCode::BadRequest), {}});
    if (!reply->ok)
        return std::unexpected(EngineError{reply->error.value_or(""), reply->code, reply->fields});
    return std::move(*reply);
}

}  // namespace

std::expected<qvproto::EngineReply, EngineError> engine_round_trip(
    EngineLink& link, const qvproto::EngineRequest& request,
    std::optional<std::chrono::milliseconds> deadline) {
    ReplyStream stream(link, deadline);
    auto sent = send_request(link, request, stream);
    KV_TRY(sent);
    return receive_reply(link, stream);
}

std::expected<qvproto::EngineReply, EngineError> engine_call(
    EngineLink& link, std::string_view operation, std::optional<std::string> drive,
    qvproto::TextMap arguments, std::optional<std::chrono::milliseconds> deadline) {
    auto request = new_engine_request(operation, link);
    request.drive = std::move(drive);
    request.arguments = std::move(arguments);
    return engine_round_trip(link, request, deadline);
}

std::expected<qvproto::TextMap, EngineError> request_hello(EngineLink& link,
                                                           std::chrono::milliseconds deadline) {
    auto reply = engine_call(link, "hello", std::nullopt, {}, deadline);
    KV_TRY(reply);
    return std::move(reply->fields);
}

std::expected<std::vector<qvproto::DiskRecord>, EngineError> request_disk_list(
    EngineLink& link, std::chrono::milliseconds deadline) {
    auto reply = engine_call(link, "listDisks", std::nullopt, {}, deadline);
    KV_TRY(reply);
    return std::move(reply->disks);
}

std::expected<void, EngineError> request_stop_rescue(EngineLink& link, std::string_view rescue_id) {
    auto reply = engine_call(link, "stopRescue", std::string(rescue_id), {});
    KV_TRY(reply);
    return {};
}

std::expected<qvproto::RescueRecord, EngineError> request_start_rescue(
    EngineLink& link, std::span<const std::string> sources, std::string_view workspace,
    bool force) {
    std::string joined;
    for (const auto& source : sources) {
        if (!joined.empty()) joined += '\n';
        joined += source;
    }
    qvproto::TextMap arguments{{"sources", std::move(joined)}};
    if (!workspace.empty()) arguments.emplace("workspace", workspace);
    if (force) arguments.emplace("force", "1");
    auto reply = engine_call(link, "startRescue", std::nullopt, std::move(arguments));
    KV_TRY(reply);
    if (!reply->rescue) return std::unexpected(missing_member());
    return std::move(*reply->rescue);
}

std::expected<qvproto::RescueRecord, EngineError> request_show_rescue(
    EngineLink& link, std::string_view rescue_id, std::string_view path,
    std::string_view volume_name) {
    qvproto::TextMap arguments{{"path", std::string(path)},
                               {"volumeName", std::string(volume_name)}};
    auto reply =
        engine_call(link, "showRescueInFinder", std::string(rescue_id), std::move(arguments));
    KV_TRY(reply);
    if (!reply->rescue) return std::unexpected(missing_member());
    return std::move(*reply->rescue);
}

std::expected<GuestReply, EngineError> send_guest_request(EngineLink& link, std::string_view drive,
                                                          qvproto::GuestRequestArgs guest) {
    auto request = new_engine_request("guest", link);
    request.drive = std::string(drive);
    request.guest_request = std::move(guest);
    auto reply = engine_round_trip(link, request);
    KV_TRY(reply);
    if (!reply->guest_response) return std::unexpected(missing_member());
    return std::move(*reply->guest_response);
}

std::expected<GuestReply, EngineError> guest_form_call(EngineLink& link, std::string_view drive,
                                                       qvproto::GuestOp op,
                                                       const qvproto::TextMap& fields) {
    std::string body = qvproto::encode_form(fields);
    qvproto::GuestRequestArgs guest;
    guest.request_id = qvproto::next_guest_request_id();
    guest.command = static_cast<std::uint16_t>(op);
    guest.flags = body.empty() ? 0 : 1;
    guest.body.assign(body.begin(), body.end());
    return send_guest_request(link, drive, std::move(guest));
}

std::expected<qvproto::Bytes, EngineError> guest_read_range(EngineLink& link,
                                                            std::string_view drive,
                                                            std::string_view path,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
    qvproto::TextMap fields{{"path", std::string(path)},
                            {"offset", std::to_string(offset)},
                            {"length", std::to_string(length)}};
    auto reply = guest_form_call(link, drive, qvproto::GuestOp::readFile, fields);
    KV_TRY(reply);
    return std::move(reply->body);
}

namespace {

qvproto::EngineRequest listing_page_request(const EngineLink& link, std::string_view drive,
                                            std::string_view path, std::uint64_t offset,
                                            const qvproto::TextMap& keys) {
    qvproto::TextMap fields = keys;
    fields.insert_or_assign("path", std::string(path));
    fields.insert_or_assign("limit", std::string(kListingPage));
    fields.insert_or_assign("offset", std::to_string(offset));
    const std::string body = qvproto::encode_form(fields);
    auto request = new_engine_request("guest", link);
    request.drive = std::string(drive);
    request.guest_request = qvproto::GuestRequestArgs{};
    request.guest_request->request_id = qvproto::next_guest_request_id();
    request.guest_request->command = static_cast<std::uint16_t>(qvproto::GuestOp::listDirectoryDetailed);
    request.guest_request->flags = 1;
    request.guest_request->body.assign(body.begin(), body.end());
    return request;
}

// Where the page after this one starts, from its last line alone; 0 when it is the last page.
std::uint64_t next_page_offset(std::string_view body) {
    if (!body.ends_with('\n')) return 0;
    const std::size_t start = body.rfind('\n', body.size() - 2);
    const std::string_view line = body.substr(start == std::string_view::npos ? 0 : start + 1);
    return qvproto::listing_next_offset(line.substr(0, line.size() - 1)).value_or(0);
}

}  // namespace

namespace {

// Every page of one listing request (`keys` beside path, limit and offset), in the guest's order.
// With a page deadline, a page not there in time fails the call as a slow answer (the link and
// the rescue serve on).
std::expected<std::vector<DirEntry>, EngineError> read_listing_pages(
    EngineLink& link, std::string_view drive, std::string_view path, const qvproto::TextMap& keys,
    std::optional<std::chrono::milliseconds> page_deadline, std::vector<DirEntry> room = {}) {
    // The next page is asked for as soon as a page's last line names where it starts, before
    // the page is read into entries: the engine and the guest make the next page meanwhile.
    // Every page asked for is read off the link before the call returns.
    ReplyStream stream(link, page_deadline);
    auto sent = send_request(link, listing_page_request(link, drive, path, 0, keys), stream);
    KV_TRY(sent);
    // Emptied while the guest makes the first page; its memory, written once already, takes
    // the entries without the kernel's first-write faults and zeroing.
    std::vector<DirEntry> entries = std::move(room);
    entries.clear();
    std::uint64_t offset = 0;
    for (bool asked = true; asked;) {
        stream.restart(page_deadline);
        auto reply = receive_reply(link, stream);
        if (reply && !reply->guest_response) reply = std::unexpected(missing_member());
        KV_TRY(reply);
        std::string_view body(reinterpret_cast<const char*>(reply->guest_response->body.data()),
                              reply->guest_response->body.size());
        const std::uint64_t ahead = next_page_offset(body);
        // A guest that repeats or goes back ends the listing.
        asked = ahead > offset;
        if (asked) {
            sent = send_request(link, listing_page_request(link, drive, path, ahead, keys), stream);
            KV_TRY(sent);
        }
        // Each page is read straight behind the last. A folder of many pages gets room for many
        // entries at once: room never written is never touched, so it takes no memory, and the
        // entries are not moved page after page (fresh memory and moves cost more here than
        // reading the records).
        const std::size_t lines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1;
        const std::size_t need = entries.size() + lines;
        if (need > entries.capacity())
            reserve_in_large_pages(entries, asked ? std::max({need, 2 * entries.capacity(), kRoomOfManyPages}) : need);
        ListingPage page = read_listing_page(body, path, entries);
        link.reply_rooms.body = std::move(reply->guest_response->body);
        if (page.unreadable) {
            auto error = static_cast<std::int64_t>(page.unreadable->error);
            EngineError unreadable{std::move(page.unreadable->message), error != 0 ? error : kGuestIoError,
                                   {{std::string(kFolderUnreadableField), "1"}}};
            if (asked) (void)receive_reply(link, stream);
            return std::unexpected(std::move(unreadable));
        }
        offset = ahead;
    }
    return entries;
}

}  // namespace

std::expected<std::vector<DirEntry>, EngineError> list_directory_detailed(
    EngineLink& link, std::string_view drive, std::string_view path, ListingDetail detail,
    std::optional<std::chrono::milliseconds> page_deadline, std::vector<DirEntry> room) {
    qvproto::TextMap keys;
    if (detail == ListingDetail::NamesOnly) keys.emplace("details", "0");
    if (detail == ListingDetail::Brief) keys.emplace("brief", "1");
    return read_listing_pages(link, drive, path, keys, page_deadline, std::move(room));
}

std::expected<std::vector<DirEntry>, EngineError> list_named_entries(
    EngineLink& link, std::string_view drive, std::string_view path,
    std::span<const std::string> names) {
    std::string joined;
    for (const std::string& name : names) {
        // One piece per name: a name holding the separator names no entry of the folder.
        if (name.empty() || name.find('/') != std::string::npos)
            return std::unexpected(EngineError{"not an entry name: " + name, EINVAL, {}});
        if (!joined.empty()) joined += '/';
        joined += name;
    }
    return read_listing_pages(link, drive, path, {{"names", std::move(joined)}}, std::nullopt);
}

}  // namespace apps
