// The worker's one road to the rescue engine: who the application is, the connection kept
// between calls and the rescue it started, with the calls the worker makes on top.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/engine_client/engine_requests.hpp"
#include "apps/common/engine_client/link_cutter.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/records.hpp"

namespace apps {

inline constexpr std::string_view kRecoveryBundleId = "com.kestrelvane.recovery";
inline constexpr std::string_view kRecoveryVersion = "27.1.49.7333";

struct EngineSession {
    qvproto::ClientInfo client;
    std::optional<EngineLink> link;
    std::optional<qvproto::RescueRecord> rescue;
    // Set by a session that another thread may have to stop in the middle of a call.
    std::shared_ptr<LinkCutter> cutter;
};

// A second link to the same rescue for calls that may be given up: a call that is not waited out
// leaves its late reply to be read off before the next, so it never holds up the session's own.
EngineSession side_session(const EngineSession& session);

using GuestFields = std::vector<std::pair<std::string, std::string>>;

struct GuestFileHash {
    std::string digest;
    std::uint64_t bytes = 0;
};

// The recovery application's identity, its display name in the current language.
EngineSession new_engine_session();

std::expected<EngineLink*, std::string> session_link(EngineSession& session);
std::expected<std::string, std::string> current_rescue_id(const EngineSession& session);
void forget_broken_link(EngineSession& session, const EngineError& error);
void note_rescue_failure(EngineSession& session, const EngineError& error);

std::expected<GuestReply, EngineError> guest_call(EngineSession& session, qvproto::GuestOp op,
                                                  const GuestFields& fields);
std::expected<GuestReply, std::string> guest_request(EngineSession& session, qvproto::GuestOp op,
                                                     const GuestFields& fields);
// As guest_request, with the failure's code and fields (its `reason`) kept beside the text.
std::expected<GuestReply, EngineError> guest_step(EngineSession& session, qvproto::GuestOp op,
                                                  const GuestFields& fields);
std::expected<std::vector<qvproto::DiskRecord>, EngineError> list_disks(EngineSession& session);
std::expected<qvproto::RescueRecord, EngineError> start_rescue(EngineSession& session,
                                                               std::span<const std::string> sources,
                                                               std::string_view workspace,
                                                               bool force);
void stop_rescue(EngineSession& session);
// The Windows drive path the guest folder got.
std::expected<std::string, std::string> show_rescue_volume(EngineSession& session,
                                                           std::string_view guest_path,
                                                           std::string_view volume_name);
// With a page deadline, a page not there in time fails the call as a slow link.
std::expected<std::vector<DirEntry>, EngineError> read_folder(
    EngineSession& session, std::string_view path,
    std::optional<std::chrono::milliseconds> page_deadline = std::nullopt);
// The same entries as the guest listed them, for a reader that orders them itself. Brief
// detail gives the same entries for less of the guest's time. `room`: entries no longer
// wanted, whose memory the listing's are written into.
std::expected<std::vector<DirEntry>, EngineError> read_folder_as_listed(
    EngineSession& session, std::string_view path,
    std::optional<std::chrono::milliseconds> page_deadline = std::nullopt,
    ListingDetail detail = ListingDetail::Full, std::vector<DirEntry> room = {});
// The folder's entries as the guest listed them, each with its name and folder mark alone: all
// a name order needs, read without the cost of every entry's details. `room` as above.
std::expected<std::vector<DirEntry>, EngineError> read_folder_names(EngineSession& session,
                                                                    std::string_view path,
                                                                    std::vector<DirEntry> room = {});
// The details of the folder's entries with these names, in this order.
std::expected<std::vector<DirEntry>, EngineError> read_named_entries(
    EngineSession& session, std::string_view path, std::span<const std::string> names);
std::expected<std::vector<DirEntry>, std::string> read_dir_page(EngineSession& session,
                                                                std::string_view path);
std::expected<qvproto::Bytes, std::string> read_file_range(EngineSession& session,
                                                           std::string_view path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length);
// Whether a failed call's code is the guest's own error number (as EIO), not the engine's.
bool is_guest_error_number(std::int64_t code);
std::expected<qvproto::Bytes, EngineError> read_guest_file(EngineSession& session,
                                                           std::string_view path,
                                                           std::uint64_t offset,
                                                           std::uint64_t length,
                                                           std::uint32_t timeout_ms);
std::expected<GuestFileHash, std::string> hash_guest_file(EngineSession& session,
                                                          std::string_view path,
                                                          std::uint32_t timeout_ms);
std::optional<std::int64_t> entry_mtime_seconds(const DirEntry& entry);

}  // namespace apps
