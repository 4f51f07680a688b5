// Guest folders and files read for the worker, and their read failures in the user's words.
#include <algorithm>
#include <cerrno>

#include "apps/common/desktop/app_log.hpp"
#include "apps/common/engine_client/engine_requests.hpp"
#include "apps/common/guest/file_types.hpp"
#include "apps/common/text/translation.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"
#include "qvproto/try.hpp"

namespace apps {

namespace {
constexpr std::uint64_t kGuestFilePiece = 1'048'576;
}  // namespace

namespace {

// What a guest's error number on a read means for the user.
std::string read_failure_reason(std::int64_t error) {
    return error == EIO ? std::string(tr("磁盘上存放它的地方无法读取"))
                        : format_translated("读取出错（错误代码 {0}）", error);
}

}  // namespace

LocalText unreadable_folder_text(std::string_view path, std::int64_t error) {
    std::string_view name = path.substr(path.find_last_of('/') + 1);
    return local_text("文件夹“{0}”读不出来：{1}。里面的文件可以用“深度扫描”按类型找回。", name,
                  LocalText([error] { return read_failure_reason(error); }));
}

std::string unreadable_file_text(std::string_view name, std::int64_t error) {
    return format_translated("文件“{0}”读不出来，可能已经损坏：{1}。", name, read_failure_reason(error));
}

namespace {

std::expected<std::vector<DirEntry>, LocalText> listing_of(
    std::string_view path, std::expected<std::vector<DirEntry>, EngineError> rows) {
    if (!rows) {
        // The guest's own words name a guest path and an error number: the user is told what
        // it means for the folder, and where its files can still be found.
        if (rows.error().fields.contains(std::string(kFolderUnreadableField))) {
            log_line("listing {} failed: {}", path, rows.error().message);
            return std::unexpected(unreadable_folder_text(path, rows.error().code));
        }
        return std::unexpected(std::move(rows.error().message));
    }
    std::erase_if(*rows, [](const DirEntry& row) { return is_hidden_system_name(row.name); });
    return std::move(*rows);
}

}  // namespace

std::expected<std::vector<DirEntry>, LocalText> read_dir_listing(Worker& worker,
                                                             std::string_view path) {
    return listing_of(path, call_answering_language(
                                worker, [&](EngineSession& session) { return read_folder(session, path); }));
}

std::expected<std::vector<DirEntry>, LocalText> read_dir_listing_as_listed(Worker& worker,
                                                                        std::string_view path,
                                                                        std::vector<DirEntry> room) {
    // A row needs the entry's status alone: the guest leaves out the attributes and link
    // targets it would read for every entry of a large folder.
    return listing_of(path, call_answering_language(worker, [&](EngineSession& session) {
                          return read_folder_as_listed(session, path, std::nullopt, ListingDetail::Brief,
                                                       std::move(room));
                      }));
}

std::expected<std::vector<DirEntry>, LocalText> read_dir_names(Worker& worker, std::string_view path,
                                                            std::vector<DirEntry> room) {
    return listing_of(path, call_answering_language(worker, [&](EngineSession& session) {
                          return read_folder_names(session, path, std::move(room));
                      }));
}

std::expected<std::vector<std::uint8_t>, EngineError> read_whole_guest_file(Worker& worker,
                                                                            const DirEntry& entry,
                                                                            std::uint32_t timeout_ms) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, 1ULL << 30)));
    while (bytes.size() < entry.size) {
        auto piece = call_answering_language(worker, [&](EngineSession& session) {
            return read_guest_file(session, entry.path, bytes.size(), kGuestFilePiece, timeout_ms);
        });
        KV_TRY(piece);
        if (piece->empty()) break;
        bytes.insert(bytes.end(), piece->begin(), piece->end());
    }
    return bytes;
}

}  // namespace apps
