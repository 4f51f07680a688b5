/*
 * Makes the application's calls to the rescue engine over one link kept in the session. A guest or
 * folder call takes the rescue id, gets the link from session_link, which opens it at first need,
 * sends its request and hands a failure to note_rescue_failure, which decides whether the link and
 * the rescue are dropped. start_rescue fills the rescue those calls need, so it must come before
 * them, and stop_rescue empties it. The session has no lock: one thread uses it, and another
 * reaches it only through the cutter.
 */
#include "apps/common/engine_client/engine_session.hpp"

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/desktop/log_secrets.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/common/web/telemetry.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/guest_client.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/try.hpp"

namespace apps {
namespace {

using qvproto::StatusCode;
using qvproto::status_number;

// The lowest of the engine's own statuses: is_guest_error_number takes positive codes below it for
// the guest's.
constexpr std::int64_t kBadRequest = status_number(StatusCode::BadRequest);
constexpr std::int64_t kNotFound = status_number(StatusCode::NotFound);
// The code guest_call and read_guest_file give when no rescue is running, which tells that apart
// from a link that would not open.
constexpr std::int64_t kRefused = status_number(StatusCode::Refused);
constexpr std::int64_t kEngineUnavailable = status_number(StatusCode::Unavailable);

constexpr std::string_view kNoRescue = "没有正在进行的恢复";
constexpr std::string_view kClosing = "the application is closing";
constexpr std::string_view kNoDriveLetter = "没有得到盘符";
constexpr std::string_view kWorkspaceNoRights =
    "不能把结果放在这个文件夹：你没有这个文件夹的完全控制权限，或者它是一个链接。请换一个文件夹（例如“文档”里的文件夹）。";
constexpr std::string_view kWorkspaceNotShareable =
    "不能把结果放在这个文件夹：它所在的磁盘不能交给恢复用的虚拟机写入。请换一个文件夹（例如“文档”里的文件夹）。";
// The VM could not start: the engine names the problem by a reason and writes its own text.
constexpr std::string_view kVmPlatformOff =
    "需要开启 Windows 的“虚拟机平台”功能并重启一次电脑。可重新运行 Kestrelvane 安装程序自动开启，或在“启用或关闭 Windows 功能”中勾选“虚拟机平台”后重启电脑。";
constexpr std::string_view kVmPlatformRestart =
    "Windows 的“虚拟机平台”功能已开启，需要重启一次电脑后才能生效。请保存工作并重启电脑后再试。";
constexpr std::string_view kVirtualizationOff =
    "虚拟化环境尚未运行：若刚开启“虚拟机平台”，请先重启一次电脑；若重启后仍无法使用，请在开机 BIOS 中开启虚拟化（Intel VT-x / AMD SVM），在虚拟机中运行请开启嵌套虚拟化。";

constexpr std::string_view kStillReleasing =
    "{0} 上一次关闭时，Windows 的读写卡住了，还没有完全放开。请稍等一会儿再试；一直不行就拔下重插，或重启电脑。";

constexpr std::string_view kGuestStepFailed = "后台服务没能完成这一步，请再试一次。详情：{0}";

// The app's own text, in the current language, for a refusal the engine gives a reason for;
// none for other reasons.
std::optional<std::string> rescue_reason_text(const EngineError& error) {
    const std::string reason = failure_reason(error);
    auto text = [](std::string_view source) { return std::optional<std::string>(tr(source)); };
    // This text alone has a place to fill, with the source the engine named; without that field
    // the place stays empty.
    if (reason == qvproto::reason::kStillReleasing)
        return format_translated(kStillReleasing,
                                 qvproto::text_map_get(error.fields, qvproto::reason::kSourceField).value_or(""));
    if (reason == qvproto::reason::kWorkspaceNoRights) return text(kWorkspaceNoRights);
    if (reason == qvproto::reason::kWorkspaceNotShareable) return text(kWorkspaceNotShareable);
    if (reason == qvproto::reason::kVmpOff) return text(kVmPlatformOff);
    if (reason == qvproto::reason::kVmpReboot) return text(kVmPlatformRestart);
    if (reason == qvproto::reason::kVirtOff) return text(kVirtualizationOff);
    return std::nullopt;
}

// A text in double quotes with the escapes a debug print uses.
std::string debug_quoted(std::string_view text) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up do not compare as negative and fall under the 0x20 test
    // below: UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string debug_pairs(const GuestFields& pairs) {
    std::string out = "[";
    for (const auto& [key, value] : pairs) {
        // The opening bracket alone makes the size 1, so the comma comes from the second pair on:
        // path=/a and offset=0 give [("path", "/a"), ("offset", "0")].
        if (out.size() > 1) out += ", ";
        out += "(" + debug_quoted(key) + ", " + debug_quoted(value) + ")";
    }
    return out + "]";
}

std::string debug_texts(std::span<const std::string> texts) {
    std::string out = "[";
    for (const auto& text : texts) {
        if (out.size() > 1) out += ", ";
        out += debug_quoted(text);
    }
    return out + "]";
}

// The rescue id and the link a rescue call needs, or the text of the first that is missing.
std::expected<std::pair<std::string, EngineLink*>, std::string> rescue_and_link(
    EngineSession& session) {
    // The id comes first, so that without a rescue no link is opened. It is a copy and outlives
    // the session's record, which a failed call may drop.
    auto id = current_rescue_id(session);
    KV_TRY(id);
    auto link = session_link(session);
    KV_TRY(link);
    return std::pair{std::move(*id), *link};
}

// Keeps the text of a failure alone. The code and fields are lost, so whatever decides by them
// must run before this.
template <typename T>
std::expected<T, std::string> message_only(std::expected<T, EngineError> result) {
    if (!result) return std::unexpected(std::move(result.error().message));
    return std::move(*result);
}

}  // namespace

// The display name is translated once, here: a session made before a change of language keeps the
// old one. The link waits for session_link and the rescue for start_rescue.
EngineSession new_engine_session() {
    return EngineSession{
        qvproto::ClientInfo{std::string(kRecoveryBundleId), std::string(tr("Kestrelvane 数据恢复")),
                            std::string(kRecoveryVersion), "recovery"},
        std::nullopt, std::nullopt, nullptr};
}

// The rescue is copied as it stands now, so one started, stopped or lost later in the first
// session is not seen here. The cutter is not shared: to make this session's link cuttable, set
// one before its first call, since session_link hands a link over only when it opens it.
EngineSession side_session(const EngineSession& session) {
    return EngineSession{session.client, std::nullopt, session.rescue, nullptr};
}

// The pointer leads into session.link, so it must not be used after forget_broken_link has reset
// that link.
std::expected<EngineLink*, std::string> session_link(EngineSession& session) {
    if (!session.link) {
        // Keeps a cut session from opening a new link. A cut that falls between this check and the
        // watch below is not lost, as watch shuts down the link it is given.
        if (session.cutter && session.cutter->is_cut())
            return std::unexpected(std::string(kClosing));
        auto opened = open_engine_link(session.client);
        if (!opened) {
            // An engine that cannot be reached again took its rescues with it.
            if (session.rescue) log_line("the engine cannot be reached: the rescue is gone");
            session.rescue.reset();
            return std::unexpected(std::move(opened.error().message));
        }
        session.link = std::move(*opened);
        // Must come before any request goes out on the link, or a cut could not wake a call
        // blocked on it.
        if (session.cutter) session.cutter->watch(session.link->pipe.native_fd());
    }
    return &*session.link;
}

std::expected<std::string, std::string> current_rescue_id(const EngineSession& session) {
    if (!session.rescue) return std::unexpected(std::string(tr(kNoRescue)));
    return session.rescue->id;
}

// Only a failure of the app's own link ends it: an engine's reply of 3305 says a guest or disk
// cannot answer now, and the link and the rescue serve on. So does a slow answer: the engine
// ends a rescue with the link that started it, so that link is kept, its late reply read off
// before the next one.
void forget_broken_link(EngineSession& session, const EngineError& error) {
    // The field is looked up rather than the code, because an engine reply can carry the same code
    // as a broken link. Without the field nothing is dropped.
    auto own = qvproto::text_map_get(error.fields, kOwnLinkField);
    if (!own || *own == kLinkSlow) return;
    // Both go together. Guest calls then fail with kNoRescue until start_rescue runs again, while
    // list_disks simply opens a new link.
    session.link.reset();
    session.rescue.reset();
}

// For calls that named a rescue: there a not-found status is taken to mean the rescue itself,
// which is dropped while the link stays for the next start_rescue. If the link was broken the
// rescue is already gone, and the second test is skipped.
void note_rescue_failure(EngineSession& session, const EngineError& error) {
    forget_broken_link(session, error);
    if (error.code == kNotFound && session.rescue) {
        log_line("the rescue is gone: {}", error.message);
        session.rescue.reset();
    }
}

std::expected<GuestReply, EngineError> guest_call(EngineSession& session, qvproto::GuestOp op,
                                                  const GuestFields& fields) {
    auto id = current_rescue_id(session);
    if (!id) return std::unexpected(EngineError{std::move(id.error()), kRefused, {}});
    const std::string_view action = qvproto::guest_op_name(static_cast<std::uint16_t>(op));
    auto form = qvproto::text_map_from_pairs(fields);
    // Taken before session_link, so the logged time includes opening the link when there was none.
    auto started = std::chrono::steady_clock::now();
    auto link = session_link(session);
    if (!link) return std::unexpected(EngineError{std::move(link.error()), kEngineUnavailable, {}});

    auto reply = guest_form_call(**link, *id, op, form);
    // A jobStatus that succeeds leaves no line in the log; one that fails does, as does every
    // other operation that got as far as the link.
    if (op != qvproto::GuestOp::jobStatus || !reply) {
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
        std::string result =
            reply ? std::string("ok")
                  : fmt::format("error {} {}", reply.error().code, reply.error().message);
        // The log gets what collect_request_fields returns, while the request was built from the
        // fields themselves.
        log_line("{} {} {} -> {} in {:.1f} s", *id, action,
                 debug_pairs(collect_request_fields(fields)), result, took.count());
    }
    if (!reply) note_rescue_failure(session, reply.error());
    return reply;
}

// Changes the message only, and only for the guest's own error numbers, such as EIO; code and
// fields stay for the caller. guest_call has by then logged the guest's words unwrapped.
std::expected<GuestReply, EngineError> guest_step(EngineSession& session, qvproto::GuestOp op,
                                                  const GuestFields& fields) {
    auto reply = guest_call(session, op, fields);
    // The guest's own words name its paths and error numbers: the user reads what it means
    // first, and those words after it.
    if (!reply && is_guest_error_number(reply.error().code))
        reply.error().message = format_translated(kGuestStepFailed, reply.error().message);
    return reply;
}

std::expected<GuestReply, std::string> guest_request(EngineSession& session, qvproto::GuestOp op,
                                                     const GuestFields& fields) {
    return message_only(guest_step(session, op, fields));
}

std::expected<std::vector<qvproto::DiskRecord>, EngineError> list_disks(EngineSession& session) {
    auto link = session_link(session);
    if (!link) return std::unexpected(EngineError{std::move(link.error()), kEngineUnavailable, {}});
    auto disks = request_disk_list(**link);
    // No rescue id was sent, so a not-found status here says nothing about the rescue, and only a
    // broken link may drop it.
    if (!disks) forget_broken_link(session, disks.error());
    return disks;
}

std::expected<qvproto::RescueRecord, EngineError> start_rescue(EngineSession& session,
                                                               std::span<const std::string> sources,
                                                               std::string_view workspace,
                                                               bool force) {
    // Taken before the link is opened, so the time given to record_engine_ready covers the
    // connection as well as the start.
    auto started = std::chrono::steady_clock::now();
    auto link = session_link(session);
    if (!link) {
        engine_failure_event(kEngineUnavailable, "");
        return std::unexpected(EngineError{std::move(link.error()), kEngineUnavailable, {}});
    }
    auto rescue = request_start_rescue(**link, sources, workspace, force);
    if (!rescue) {
        // Only an unavailable engine is reported as an event; a refusal with another code goes
        // back to the caller alone.
        if (rescue.error().code == kEngineUnavailable)
            engine_failure_event(kEngineUnavailable, failure_reason(rescue.error()));
        forget_broken_link(session, rescue.error());
        // Replaces the engine's wording when its reason has a text here; otherwise the engine's
        // message stands. The code and fields are kept either way.
        if (auto text = rescue_reason_text(rescue.error())) rescue.error().message = std::move(*text);
        return rescue;
    }
    record_engine_ready(started);
    log_line("rescue {} on {}", rescue->id, debug_texts(sources));
    // Set only on success: after a failed start, a rescue held before stays unless the link broke.
    session.rescue = *rescue;
    return rescue;
}

void stop_rescue(EngineSession& session) {
    // The record is taken out first, so the session has no rescue whatever the engine answers, and
    // a second call does nothing. With no link nothing is sent, and none is opened for it.
    auto rescue = std::exchange(session.rescue, std::nullopt);
    if (!rescue || !session.link) return;
    (void)request_stop_rescue(*session.link, rescue->id);
}

std::expected<std::string, std::string> show_rescue_volume(EngineSession& session,
                                                           std::string_view guest_path,
                                                           std::string_view volume_name) {
    auto target = rescue_and_link(session);
    KV_TRY(target);
    // The link is a pointer into the session and may dangle once note_rescue_failure has run, so
    // it is not used after that.
    auto& [id, link] = *target;
    auto rescue = request_show_rescue(*link, id, guest_path, volume_name);
    if (!rescue) {
        note_rescue_failure(session, rescue.error());
        return std::unexpected(std::move(rescue.error().message));
    }
    log_line("{} {} as {}", id, guest_path,
             rescue->finder_path ? "Some(" + debug_quoted(*rescue->finder_path) + ")" : "None");
    // The newer record is kept even when it brings no drive and the call fails below.
    session.rescue = *rescue;
    // Without a drive there is no path to hand on: a relative one would name some other file.
    if (!rescue->finder_path) return std::unexpected(std::string(tr(kNoDriveLetter)));
    return *rescue->finder_path;
}

// Reads with full detail, the default of read_folder_as_listed, and sorts the entries in place.
std::expected<std::vector<DirEntry>, EngineError> read_folder(
    EngineSession& session, std::string_view path,
    std::optional<std::chrono::milliseconds> page_deadline) {
    auto entries = read_folder_as_listed(session, path, page_deadline);
    if (entries) sort_dir_entries(*entries);
    return entries;
}

std::expected<std::vector<DirEntry>, EngineError> read_folder_as_listed(
    EngineSession& session, std::string_view path,
    std::optional<std::chrono::milliseconds> page_deadline, ListingDetail detail, std::vector<DirEntry> room) {
    auto target = rescue_and_link(session);
    // rescue_and_link gives only a text, so a missing rescue and an unreachable engine share one
    // code here, unlike in guest_call.
    if (!target)
        return std::unexpected(EngineError{std::move(target.error()), kEngineUnavailable, {}});
    auto& [id, link] = *target;
    auto entries = list_directory_detailed(*link, id, path, detail, page_deadline, std::move(room));
    if (!entries) {
        note_rescue_failure(session, entries.error());
        // A folder the guest could not open is as unreadable as one it could not read to its
        // end: it is shown as such, not by the guest's path and error number alone.
        if (is_guest_error_number(entries.error().code))
            entries.error().fields.emplace(std::string(kFolderUnreadableField), "1");
        return std::unexpected(std::move(entries.error()));
    }
    return entries;
}

std::expected<std::vector<DirEntry>, EngineError> read_folder_names(EngineSession& session,
                                                                    std::string_view path,
                                                                    std::vector<DirEntry> room) {
    auto target = rescue_and_link(session);
    if (!target)
        return std::unexpected(EngineError{std::move(target.error()), kEngineUnavailable, {}});
    auto& [id, link] = *target;
    // No page deadline is passed, so this listing cannot fail as a slow answer through one.
    auto entries = list_directory_detailed(*link, id, path, ListingDetail::NamesOnly, std::nullopt, std::move(room));
    if (!entries) {
        note_rescue_failure(session, entries.error());
        if (is_guest_error_number(entries.error().code))
            entries.error().fields.emplace(std::string(kFolderUnreadableField), "1");
    }
    return entries;
}

std::expected<std::vector<DirEntry>, EngineError> read_named_entries(
    EngineSession& session, std::string_view path, std::span<const std::string> names) {
    auto target = rescue_and_link(session);
    if (!target)
        return std::unexpected(EngineError{std::move(target.error()), kEngineUnavailable, {}});
    auto& [id, link] = *target;
    auto entries = list_named_entries(*link, id, path, names);
    // Unlike in the two listings above, a guest error is not marked with kFolderUnreadableField
    // here.
    if (!entries) note_rescue_failure(session, entries.error());
    return entries;
}

std::expected<std::vector<DirEntry>, std::string> read_dir_page(EngineSession& session,
                                                                std::string_view path) {
    return message_only(read_folder(session, path));
}

std::expected<qvproto::Bytes, std::string> read_file_range(EngineSession& session,
                                                           std::string_view path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length) {
    auto target = rescue_and_link(session);
    KV_TRY(target);
    auto& [id, link] = *target;
    auto bytes = guest_read_range(*link, id, path, offset, length);
    // Must run before message_only, which drops the code and fields it decides by.
    if (!bytes) note_rescue_failure(session, bytes.error());
    return message_only(std::move(bytes));
}

// Statuses below the engine's own are the guest's error numbers.
bool is_guest_error_number(std::int64_t code) { return code > 0 && code < kBadRequest; }

// Sends the readFile form directly, not through guest_call, so it writes no call line to the log
// and keeps the guest's own message. timeout_ms travels as a field for the guest; it sets no
// deadline on the link.
std::expected<qvproto::Bytes, EngineError> read_guest_file(EngineSession& session,
                                                           std::string_view path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length,
                                                           std::uint32_t timeout_ms) {
    auto id = current_rescue_id(session);
    if (!id) return std::unexpected(EngineError{std::move(id.error()), kRefused, {}});
    auto link = session_link(session);
    if (!link) return std::unexpected(EngineError{std::move(link.error()), kEngineUnavailable, {}});
    qvproto::TextMap fields{{"path", std::string(path)},
                            {"offset", std::to_string(offset)},
                            {"length", std::to_string(length)},
                            {"timeout_ms", std::to_string(timeout_ms)}};
    auto reply = guest_form_call(**link, *id, qvproto::GuestOp::readFile, fields);
    if (!reply) {
        note_rescue_failure(session, reply.error());
        return std::unexpected(std::move(reply.error()));
    }
    return std::move(reply->body);
}

std::expected<GuestFileHash, std::string> hash_guest_file(EngineSession& session,
                                                          std::string_view path,
                                                          std::uint32_t timeout_ms) {
    auto reply = guest_request(session, qvproto::GuestOp::hashFile,
                               {{"path", std::string(path)},
                                {"offset", "0"},
                                {"length", "0"},
                                {"timeout_ms", std::to_string(timeout_ms)}});
    KV_TRY(reply);
    // A view into the reply's body, so the reply must live until the form is decoded.
    std::string_view body(reinterpret_cast<const char*>(reply->body.data()), reply->body.size());
    // The lowest bit of the flags decides whether the body is read as a form: flags of 3 pass,
    // flags of 2 do not. Without it the map is empty and so is the digest, which callers must be
    // ready for.
    auto form = (reply->flags & 1) != 0 ? qvproto::decode_form(body) : qvproto::TextMap();
    return GuestFileHash{qvproto::text_map_get(form, qvproto::file_hash::digest).value_or(""),
                         read_unsigned(record_text(form, qvproto::file_hash::bytes))};
}

std::optional<std::int64_t> entry_mtime_seconds(const DirEntry& entry) {
    std::string_view text = entry.mtime;
    // With no dot, find gives npos and the whole text stays. Cutting the fraction rounds toward
    // zero: 1700000000.25 gives 1700000000, and -1.5 gives -1.
    text = text.substr(0, text.find('.'));
    // from_chars takes a minus but no plus, so the plus is removed by hand. Without the second
    // test "+-5" would then be read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must use up the whole text: "12a" stops at the a and gives none. Empty text and a
    // value beyond 64 bits give none through the error code.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace apps
