/*
 * Sends a letter's requests to the guest over a small pool of connections and turns failures into
 * errno-like codes. Small calls go through letter_guest_call and file bytes through
 * write_file_pieces or create_new_file; all end in pooled_guest_call, which acquires a connection,
 * lists it as busy during the exchange, then puts it back in the idle pool or drops it.
 * connection_count covers idle, busy and opening connections, so a dropped one must lower it.
 * `closing` stops new calls, and close_watchdog sets it and cuts those still waiting.
 */
#include "engine/letters/guest_calls.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

#include "qvproto/guest_errno.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/guest_replies.hpp"
#include "qvproto/reason_codes.hpp"
#include "qvproto/try.hpp"

namespace letters {

namespace guest_errno = qvproto::guest_errno;
namespace {

using Connection = std::shared_ptr<engine::GuestConnection>;

void remove_from(std::vector<Connection>& list, const Connection& connection) {
    list.erase(std::remove(list.begin(), list.end(), connection), list.end());
}

std::string trim(std::string text) {
    auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.pop_back();
    std::size_t start = 0;
    while (start < text.size() && space(static_cast<unsigned char>(text[start]))) ++start;
    return text.substr(start);
}

// Used for log lines only. A form request has the path in its decoded body and a raw write in the
// form ahead of its data; when neither yields one the result is empty.
std::string request_path(const qvproto::GuestMessage& request) {
    if ((request.flags & qvproto::kGuestFlagForm) != 0) {
        std::string text(request.body.begin(), request.body.end());
        auto form = qvproto::decode_form(text);
        if (auto path = qvproto::text_map_get(form, "path")) return *path;
    }
    if (auto header = qvproto::parse_form_header(request.body)) {
        if (auto path = qvproto::text_map_get(*header, "path")) return *path;
    }
    return {};
}

// Slow guest calls a letter logs over its life; more would only repeat them.
constexpr std::uint64_t kSlowCallLogLines = 200;

// fetch_add returns the count before this call, so 0 to 199 pass. Slow calls and failed calls draw
// on the same budget.
bool within_budget(LetterContext& letter) { return letter.log_budget.fetch_add(1) < kSlowCallLogLines; }

struct Acquired {
    Connection connection;
    bool fresh = false;  // opened for this call, not taken from the pool
};

// What a call cut by its watch answers: an I/O error, which every program understands.
constexpr int kCutCall = 5;

// A connection from the idle pool, or a new one while fewer than 4 are open.
std::expected<Acquired, int> acquire(LetterContext& letter, const engine::ExchangeWatch& watch) {
    // Each round looks in the idle pool first, then for a free slot. idle_lock is released before
    // count_lock is taken, so the two are never held together here.
    for (;;) {
        {
            std::lock_guard guard(letter.idle_lock);
            if (!letter.idle.empty()) {
                Connection connection = std::move(letter.idle.back());
                letter.idle.pop_back();
                return Acquired{std::move(connection), false};
            }
        }
        std::unique_lock count(letter.count_lock);
        if (letter.connection_count >= kMaxLetterConnections) {
            // The wait is short because a connection put back in the pool is signalled without
            // count_lock, so a wake-up can be missed, and because `closing` and the watch have to
            // be looked at while waiting.
            letter.count_changed.wait_for(count, std::chrono::milliseconds(50));
            if (letter.closing.load()) return std::unexpected(kNoGuestStatus);
            count.unlock();
            if (watch && watch()) return std::unexpected(kCutCall);
            continue;
        }
        // The slot is reserved before connecting, so that several threads cannot pass the limit
        // together, and the connector runs without the lock. A failed attempt gives the slot back
        // below.
        ++letter.connection_count;
        count.unlock();
        auto opened = (*letter.connector)();
        if (!opened) {
            std::lock_guard again(letter.count_lock);
            --letter.connection_count;
            letter.count_changed.notify_all();
            return std::unexpected(kNoGuestStatus);
        }
        return Acquired{std::make_shared<engine::GuestConnection>(std::move(*opened)), true};
    }
}

}  // namespace

void letter_log(LetterContext& letter, const std::string& text) {
    if (letter.on_log) letter.on_log(fmt::format("letter {}: {}", letter.session, text));
}

GuestResult pooled_guest_call(LetterContext& letter, const qvproto::GuestMessage& request) {
    auto start = Clock::now();
    std::expected<qvproto::GuestMessage, qvproto::GuestError> reply;
    Connection connection;
    double waited = 0;
    const engine::ExchangeWatch watch = letter.call_watch ? letter.call_watch(request) : engine::ExchangeWatch{};
    bool cut = false;
    // Wraps the watch to remember that it fired. A cut exchange then answers kCutCall instead of
    // its own error, and it is not mistaken for a refused connection and sent again.
    const engine::ExchangeWatch noted = watch ? engine::ExchangeWatch([&]() -> std::optional<std::string> {
        auto why = watch();
        if (why) cut = true;
        return why;
    }) : engine::ExchangeWatch{};
    // A guest at its connection limit closes a new connection before reading from it: such a
    // refusal is tried once more, on a connection of its own.
    for (int attempt = 0;; ++attempt) {
        if (letter.closing.load()) return std::unexpected(kNoGuestStatus);
        auto acquired = acquire(letter, noted);
        KV_TRY(acquired);
        connection = std::move(acquired->connection);
        // Only the first wait is measured; time spent on a refused first attempt shows up in the
        // total alone.
        if (attempt == 0) waited = std::chrono::duration<double>(Clock::now() - start).count();
        {
            // Listed before `closing` is tested again below. close_watchdog sets the flag and
            // shuts the busy sockets down under this same lock, so a call either is in the list
            // when that happens or sees the flag and does not start its exchange.
            std::lock_guard guard(letter.busy_lock);
            letter.busy.push_back(connection);
        }
        reply = letter.closing.load()
                    ? std::unexpected(qvproto::GuestError::connection("the letter is closing"))
                    : connection->exchange(request, noted);
        {
            std::lock_guard guard(letter.busy_lock);
            remove_from(letter.busy, connection);
        }
        // A failure on a connection from the pool, or on the second attempt, is final. So a
        // request is sent at most twice.
        bool refused = !reply && reply.error().kind == qvproto::GuestError::Kind::Connection && acquired->fresh &&
                       attempt == 0 && !letter.closing.load() && !cut;
        if (!refused) break;
        // The refused connection gives up its slot before the next round, which may need that slot
        // to open another.
        std::lock_guard count(letter.count_lock);
        --letter.connection_count;
        letter.count_changed.notify_all();
        connection->close();
    }
    double total = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string_view op_name = qvproto::guest_op_name(request.command);
    if (total >= 5.0 && within_budget(letter)) {
        letter_log(letter, fmt::format("{} {} took {:.1f} s ({:.1f} s waiting for one of the {} connections)", op_name,
                                       request_path(request), total, waited, kMaxLetterConnections));
    }
    // After a connection failure the connection is closed and its slot freed. An errno from the
    // guest is an ordinary reply, and the connection goes back to the pool.
    bool connection_failed = !reply && reply.error().kind == qvproto::GuestError::Kind::Connection;
    if (connection_failed) {
        std::lock_guard count(letter.count_lock);
        --letter.connection_count;
        letter.count_changed.notify_all();
        connection->close();
    } else {
        std::lock_guard guard(letter.idle_lock);
        letter.idle.push_back(connection);
        // Threads in acquire wait on count_changed for a free slot, and this wakes them to find
        // the idle connection.
        letter.count_changed.notify_all();
    }
    if (reply) return std::move(*reply);

    // A cut call answers 5 whatever the exchange reported, a lost connection -1, and otherwise the
    // guest's errno is passed on.
    int code = cut ? kCutCall : connection_failed ? -1 : reply.error().status;
    if (letter.closing.load()) return std::unexpected(code);
    // Looking up a path that is not there is an everyday answer, so it is returned without a log
    // line.
    if (code == guest_errno::kENOENT || code == guest_errno::kENOTDIR) return std::unexpected(code);
    auto op = static_cast<qvproto::GuestOp>(request.command);
    // The exchange lets one call through per letter, so this message and the callback happen once.
    // The failure then goes on to the general log line below, as later EROFS failures do.
    if (code == guest_errno::kEROFS && !letter.read_only && !letter.erofs_reported.exchange(true)) {
        letter_log(letter, fmt::format("the guest refuses writes (EROFS) on a writable letter: its file system "
                                       "driver turned {} read-only",
                                       letter.fs_type));
        if (letter.on_turned_read_only) letter.on_turned_read_only();
    } else if ((code == guest_errno::kENOSYS && op == qvproto::GuestOp::setItemMeta) ||
               (code == guest_errno::kEEXIST && op == qvproto::GuestOp::createDirectory) ||
               (code == guest_errno::kEEXIST &&
                reply.error().reason == qvproto::reason::kItemExists)) {
        // These three outcomes are left out of the log: metadata the guest does not support, a
        // directory that is already there, and an EEXIST whose reason says that the item exists.
        return std::unexpected(code);
    }
    if (within_budget(letter)) {
        letter_log(letter, fmt::format("{} {} failed: errno {}: {}", op_name, request_path(request), code,
                                       trim(reply.error().message)));
    }
    return std::unexpected(code);
}

GuestResult letter_guest_call(LetterContext& letter, qvproto::GuestOp op, const std::vector<qvproto::TextPair>& pairs) {
    qvproto::TextMap form = qvproto::text_map_from_pairs(pairs);
    // Set after the pairs, so it replaces any "session" the caller passed.
    form["session"] = letter.session;
    qvproto::GuestMessage request = qvproto::new_guest_request(static_cast<std::uint16_t>(op), form);
    // The letter reads no status key set from a reply.
    request.flags |= qvproto::kGuestFlagBrief;
    return pooled_guest_call(letter, request);
}

namespace {

// A pair added to a form as encode_form writes it; callers add their keys in encode_form's
// (sorted) order, so the guest gets the same bytes without a map of copies built per request.
void add_pair(std::string& form, std::string_view key, std::string_view value) {
    if (!form.empty()) form.push_back('&');
    qvproto::percent_encode(key, form);
    form.push_back('=');
    qvproto::percent_encode(value, form);
}

// A writeFile body: the form, the empty line, then the bytes.
qvproto::Bytes write_body(const std::string& form, std::span<const std::uint8_t> data) {
    qvproto::Bytes body;
    body.reserve(form.size() + 2 + data.size());
    body.insert(body.end(), form.begin(), form.end());
    body.push_back('\n');
    body.push_back('\n');
    body.insert(body.end(), data.begin(), data.end());
    return body;
}

// One field of the first line of a write's reply (the last one of that key, as decode_form
// keeps it), read without decoding the rest.
std::optional<std::string> reply_field(const qvproto::GuestMessage& reply, std::string_view key) {
    std::string_view text(reinterpret_cast<const char*>(reply.body.data()), reply.body.size());
    text = text.substr(0, text.find('\n'));
    std::optional<std::string> found;
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        std::string_view piece = text.substr(0, amp);
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
        const std::size_t eq = piece.find('=');
        // Without a '=' the whole piece is the key and its value is empty. The loop goes on after
        // a match, so in "size=1&size=2" the 2 wins.
        if (piece.substr(0, eq) != key) continue;
        found = qvproto::percent_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    }
    return found;
}

std::optional<std::uint64_t> reply_number(const qvproto::GuestMessage& reply, std::string_view key) {
    auto text = reply_field(reply, key);
    // A missing, empty, partly numeric ("12x") or too large value gives nullopt, so callers treat
    // it as not reported.
    if (!text || text->empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

}  // namespace

// Sends `data` in as many writeFile requests as the letter's write_limit asks for, one after
// another. Empty data still makes one request, so a truncation alone reaches the guest. A failure
// returns at once and leaves the earlier pieces written.
std::expected<WrittenPlace, int> write_file_pieces(LetterContext& letter, const std::string& path,
                                                   std::uint64_t offset, std::span<const std::uint8_t> data,
                                                   bool truncate, bool make_parents, const HandleWrite& how) {
    std::size_t done = 0;
    WrittenPlace place{offset, std::nullopt, {}};
    std::string header;
    for (;;) {
        // Only the first piece of an append finds the end; the rest follow it.
        const bool append = how.append && done == 0;
        header.clear();
        if (append) add_pair(header, "append", "1");
        add_pair(header, "describe", "1");
        if (!how.identity.empty()) add_pair(header, "id", how.identity);
        // place.offset is where the whole write begins and `done` the bytes already sent. An
        // append's first piece sends 0, as its place is not known yet.
        add_pair(header, "offset", std::to_string(append ? 0 : place.offset + done));
        if (!make_parents) add_pair(header, "parents", "0");
        add_pair(header, "path", path);
        add_pair(header, "session", letter.session);
        // Truncating on a later piece would throw away the ones before it.
        add_pair(header, "truncate", truncate && done == 0 ? "1" : "0");
        // The 2 is the pair of newlines write_body puts after the form. The form counts against
        // the limit, so a long path leaves less room for data.
        if (header.size() + 2 > letter.write_limit)
            return std::unexpected(guest_errno::kENAMETOOLONG);
        std::uint64_t room = letter.write_limit - (header.size() + 2);
        if (room == 0 && done < data.size()) return std::unexpected(guest_errno::kENAMETOOLONG);
        // With a limit of 1000 and a form of 198 bytes, room is 800, and 2000 bytes go out as 800,
        // 800 and 400. The form is built anew each time, so room shifts as the offset gains
        // digits.
        std::size_t end = static_cast<std::size_t>(std::min<std::uint64_t>(done + room, data.size()));
        qvproto::GuestMessage request = qvproto::new_guest_request(
            static_cast<std::uint16_t>(qvproto::GuestOp::writeFile),
            write_body(header, data.subspan(done, end - done)));
        request.flags = qvproto::kGuestFlagRaw | qvproto::kGuestFlagBrief;
        auto reply = pooled_guest_call(letter, request);
        KV_TRY(reply);
        if (append) {
            // A guest that cannot say where the bytes went wrote them at the end it has.
            auto reached = reply_number(*reply, qvproto::file_write::end);
            // Turns the end the guest reports into the start: 800 bytes ending at 1800 began at
            // 1000, so the next piece goes to 1000 + 800. A reported end smaller than the piece is
            // ignored, as the subtraction would wrap.
            if (reached && *reached >= end) place.offset = *reached - end;
        }
        // The size is the last reply's alone, and is empty if that one lacks it, while an identity
        // from an earlier piece is kept.
        place.size = reply_number(*reply, qvproto::file_write::size);
        if (auto identity = reply_field(*reply, qvproto::file_write::id)) place.identity = std::move(*identity);
        if (end >= data.size()) return place;
        done = end;
    }
}

// Creates the file with a single writeFile that carries no data, marked exclusive and with parents
// switched off. Returns the identity the guest gave, or an empty string when the reply has none,
// so callers must be ready for a file without one.
std::expected<std::string, int> create_new_file(LetterContext& letter, const std::string& path, bool truncate) {
    std::string header;
    add_pair(header, "describe", "1");
    add_pair(header, "exclusive", "1");
    add_pair(header, "offset", "0");
    add_pair(header, "parents", "0");
    add_pair(header, "path", path);
    add_pair(header, "session", letter.session);
    add_pair(header, "truncate", truncate ? "1" : "0");
    qvproto::GuestMessage request =
        qvproto::new_guest_request(static_cast<std::uint16_t>(qvproto::GuestOp::writeFile), write_body(header, {}));
    request.flags = qvproto::kGuestFlagRaw | qvproto::kGuestFlagBrief;
    auto reply = pooled_guest_call(letter, request);
    KV_TRY(reply);
    return reply_field(*reply, qvproto::file_write::id).value_or(std::string());
}

// Blocks until `done` is set. Calls in progress get `grace` to finish; after that it cuts them off
// and repeats this until the flag is set.
void close_watchdog(LetterContext& letter, DoneFlag& done, std::chrono::milliseconds grace) {
    auto deadline = Clock::now() + grace;
    std::unique_lock guard(done.lock);
    while (!done.done) {
        if (Clock::now() < deadline) {
            done.changed.wait_until(guard, deadline);
            continue;
        }
        {
            // Taken while done.lock is held, so code that holds busy_lock must not wait for
            // done.lock. The exchange keeps the log line to one, however often the loop comes
            // round.
            std::lock_guard busy(letter.busy_lock);
            if (!letter.closing.exchange(true)) {
                letter_log(letter, fmt::format("closing: {} request(s) still waiting for the guest after {} s, cut off",
                                               letter.busy.size(),
                                               std::chrono::duration_cast<std::chrono::seconds>(grace).count()));
            }
            // Shutting the socket down makes an exchange blocked on it fail, so its thread can
            // return. The connection itself is left for that thread to close.
            for (auto& connection : letter.busy) connection->socket().shutdown();
        }
        // Waiting on `changed` lets the loop end as soon as it is signalled; the 500 ms only set
        // the pace for cutting again.
        done.changed.wait_for(guard, std::chrono::milliseconds(500));
    }
}

}  // namespace letters
