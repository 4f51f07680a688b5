// The record every file operation of one drive letter shares, and the per-item state that
// the handles of one guest path share.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/vm/guest_connection.hpp"
#include "qvproto/guest_client.hpp"

namespace letters {

using Clock = std::chrono::steady_clock;

// Opens one new connection to the guest agent of the letter's VM.
using GuestConnector = std::shared_ptr<const std::function<std::expected<engine::GuestConnection, std::string>()>>;
// Made for each guest call: how long it may wait for a connection and its reply (none: as long
// as the connection's own limit).
using CallWatchMaker = std::function<engine::ExchangeWatch(const qvproto::GuestMessage&)>;

struct LetterSpec {
    std::string session;
    std::string root;
    std::string label;
    std::string fs_type;
    std::uint64_t reserved_hint = 0;
    std::uint64_t write_limit = 16384;
    bool read_only = false;
    bool removable = false;
    // The OS user of the app that asked for the letter; only it and the administrators reach it.
    // Its SID; empty leaves the letter to the administrators alone.
    std::string owner_sid;
    std::function<void()> on_ejected;
    std::function<void(const std::string&)> on_log;
    std::function<void()> on_turned_read_only;
    // How long a removal waits for requests the guest leaves unanswered before it cuts them off.
    std::chrono::milliseconds close_grace = std::chrono::seconds(10);
    // A call cut by its watch fails with an I/O error, so a program on a silent disk is answered.
    CallWatchMaker call_watch;
};

struct ItemStat {
    std::uint32_t has_attrs = 0;
    std::uint32_t attrs = 0;
    std::uint64_t size = 0;
    std::int64_t changed_secs = 0;
    std::uint64_t created = 0;
    std::uint64_t accessed = 0;
    std::uint64_t written = 0;
    std::uint64_t file_index = 0;
    std::uint32_t mode = 0;
    bool is_dir = false;
    // Which file the guest has under the name (empty when it did not say).
    std::string identity;
};

struct ItemState {
    std::uint32_t has_attrs = 0;
    std::uint32_t attrs = 0;
    std::uint64_t size = 0;
    std::uint64_t stored_size = 0;
    std::int64_t changed_secs = 0;
    std::uint64_t created = 0;
    std::uint64_t accessed = 0;
    std::uint64_t written = 0;
    std::uint32_t mode = 0;
};

struct OpenItem {
    std::mutex lock;
    ItemState state;
    std::atomic<std::uint64_t> open_count{0};
    std::atomic<bool> delete_pending{false};
    std::atomic<bool> removed{false};  // a folder deleted at once: its last close deletes nothing
    bool is_dir = false;
    // The guest's file its handles opened: their writes reach it or fail, never another file
    // made under the name since. Set before the item is shared.
    std::string identity;
};

struct LetterFile {
    std::optional<std::string> stream_name;
    std::string stream_data_path;
    std::shared_ptr<OpenItem> item;
    mutable std::mutex path_lock;
    std::string path;
    std::uint64_t file_index = 0;
    bool is_dir = false;
    bool write_time_fixed = false;
    std::atomic<bool> deleted{false};
};

struct WinMeta {
    std::map<std::string, std::string> streams;  // stream name -> store name
    std::uint64_t created = 0;
    std::uint64_t accessed = 0;
    std::uint64_t written = 0;
    std::uint64_t size = 0;
    std::int64_t stamp = 0;
    std::uint32_t attributes = 0;
    bool has_windows_meta = false;
};

struct WinMetaTable {
    std::map<std::string, WinMeta> records;
    bool dirty = false;
    std::optional<Clock::time_point> changed_at;
    // Set when the side file could not be read for another reason than "not found": saving
    // then would overwrite what is there with a partial table.
    bool unreadable = false;
};

struct CachedStat {
    std::string path;
    ItemStat stat;
    Clock::time_point at;
};

struct CachedMissing {
    std::string path;
    Clock::time_point at;
};

// Hashes a name held or only looked at, so a look-up needs no copy of the name.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const noexcept { return std::hash<std::string_view>{}(name); }
};
using NameSet = std::unordered_set<std::string, NameHash, std::equal_to<>>;

// The names one listing found in a folder, kept up to date by the letter's own creates. A name it
// lacks is missing, as a missing-cache entry of the same age would say; `too_big` marks a folder
// left to single questions.
struct CachedFolder {
    std::string path;
    // Asked and added to on every create in the folder: a hash finds a name among thousands
    // without a walk down a tree of scattered nodes.
    NameSet names;
    Clock::time_point at;
    bool too_big = false;
};

// Names found missing in one folder since `since`.
struct FolderMisses {
    std::string path;
    Clock::time_point since;
    int count = 0;
};

struct FreeSpace {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
    std::optional<Clock::time_point> at;
};

struct LetterContext {
    std::string session, root, label, fs_type;
    std::string owner_sid;
    GuestConnector connector;
    CallWatchMaker call_watch;
    std::uint64_t reserved_hint = 0;
    std::uint64_t write_limit = 16384;
    std::chrono::milliseconds close_grace{};

    std::mutex idle_lock;
    std::vector<std::shared_ptr<engine::GuestConnection>> idle;
    std::mutex busy_lock;
    std::vector<std::shared_ptr<engine::GuestConnection>> busy;
    std::mutex count_lock;
    std::condition_variable count_changed;
    int connection_count = 0;

    std::mutex stat_lock;
    std::vector<CachedStat> stat_cache;
    std::mutex missing_lock;
    std::vector<CachedMissing> missing_cache;
    std::mutex folder_lock;
    std::vector<CachedFolder> folder_cache;
    FolderMisses folder_misses;
    std::mutex free_lock;
    FreeSpace free_space;
    std::atomic<std::uint64_t> change_generation{0};

    // Creates of one name run one at a time, so the check that the name is free and the create
    // are one step (striped by the name's hash).
    std::array<std::mutex, 16> create_locks;

    std::mutex open_lock;
    std::map<std::string, std::shared_ptr<OpenItem>> open_items;
    std::set<LetterFile*> open_files;  // every live handle, so a renamed folder carries its handles along

    std::mutex meta_lock;
    std::condition_variable meta_changed;
    WinMetaTable meta;
    std::once_flag meta_loaded;

    std::function<void()> on_ejected;
    std::function<void(const std::string&)> on_log;
    std::function<void()> on_turned_read_only;
    std::atomic<std::uint64_t> log_budget{0};
    std::uint32_t volume_serial = 0;
    bool read_only = false;
    bool is_apfs = false;
    std::atomic<bool> closing{false};
    std::atomic<std::uint8_t> set_item_meta_state{0};  // 0 untried, 1 works, 2 refused
    std::atomic<bool> removing{false};
    std::atomic<bool> erofs_reported{false};
};

// FNV-1a with the letter's start value: file indexes, volume serials and stream store names.
std::uint64_t letter_hash(std::string_view bytes);

}  // namespace letters
