// One engine request and its reply over an EngineLink, and one function per engine command
// the application sends.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "apps/common/engine_client/engine_connection.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "qvproto/engine_messages.hpp"
#include "qvproto/guest_frame.hpp"
#include "qvproto/json_value.hpp"
#include "qvproto/text_map.hpp"

namespace apps {

using GuestReply = qvproto::GuestResponse;

// How long the short status commands (hello, listDisks) wait for the engine.
inline constexpr std::chrono::milliseconds kStatusCallDeadline{15000};

qvproto::EngineRequest new_engine_request(std::string_view operation, const EngineLink& link);
// Waits for the reply without limit, or until the deadline when one is given.
std::expected<qvproto::EngineReply, EngineError> engine_round_trip(
    EngineLink& link, const qvproto::EngineRequest& request,
    std::optional<std::chrono::milliseconds> deadline = std::nullopt);
std::expected<qvproto::EngineReply, EngineError> engine_call(
    EngineLink& link, std::string_view operation, std::optional<std::string> drive,
    qvproto::TextMap arguments, std::optional<std::chrono::milliseconds> deadline = std::nullopt);

// The engine's greeting fields (protocol, version, role, ...).
std::expected<qvproto::TextMap, EngineError> request_hello(
    EngineLink& link, std::chrono::milliseconds deadline = kStatusCallDeadline);
std::expected<std::vector<qvproto::DiskRecord>, EngineError> request_disk_list(
    EngineLink& link, std::chrono::milliseconds deadline = kStatusCallDeadline);
std::expected<void, EngineError> request_stop_rescue(EngineLink& link, std::string_view rescue_id);
std::expected<qvproto::RescueRecord, EngineError> request_start_rescue(
    EngineLink& link, std::span<const std::string> sources, std::string_view workspace, bool force);
std::expected<qvproto::RescueRecord, EngineError> request_show_rescue(EngineLink& link,
                                                                      std::string_view rescue_id,
                                                                      std::string_view path,
                                                                      std::string_view volume_name);
std::expected<GuestReply, EngineError> send_guest_request(EngineLink& link, std::string_view drive,
                                                          qvproto::GuestRequestArgs guest);
std::expected<GuestReply, EngineError> guest_form_call(EngineLink& link, std::string_view drive,
                                                       qvproto::GuestOp op,
                                                       const qvproto::TextMap& fields);
std::expected<qvproto::Bytes, EngineError> guest_read_range(EngineLink& link,
                                                            std::string_view drive,
                                                            std::string_view path,
                                                            std::uint64_t offset,
                                                            std::uint64_t length);
// A folder the guest could not read to its end fails with this field set, its code the guest's
// error number.
inline constexpr std::string_view kFolderUnreadableField = "incomplete";
// How much a listing tells of each entry: everything; its name and whether it is a folder
// (which the guest gives without reading the entry's status); or what a DirEntry holds (name,
// folder mark, type, size, time), which the guest gives from the status alone.
enum class ListingDetail { Full, NamesOnly, Brief };
// Every entry of a guest folder, page after page, in the guest's order. With a page deadline, a
// page not there in time fails the call as a slow answer (the link and the rescue serve on).
// `room`: entries no longer wanted, whose memory the listing's are written into.
std::expected<std::vector<DirEntry>, EngineError> list_directory_detailed(
    EngineLink& link, std::string_view drive, std::string_view path,
    ListingDetail detail = ListingDetail::Full,
    std::optional<std::chrono::milliseconds> page_deadline = std::nullopt,
    std::vector<DirEntry> room = {});
// The entries of a guest folder with these names, in this order, each with its details; one
// that is not there comes back unreadable.
std::expected<std::vector<DirEntry>, EngineError> list_named_entries(
    EngineLink& link, std::string_view drive, std::string_view path,
    std::span<const std::string> names);

}  // namespace apps
