// The grid's pictures made on a thread of their own, below the worker's priority: the photo is
// read through a link of its own to the engine and decoded there, so the worker is free for the
// window's next command whatever one photo's read (a slow disk) or decode (a camera's JPEG takes
// tens of milliseconds) takes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/engine_client/engine_session.hpp"
#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/qt/compact_picture.hpp"
#include "qvproto/records.hpp"

namespace apps {

class ThumbnailMaker {
  public:
    struct Made {
        std::string key;   // the thumbnail cache's key when the file was handed over
        std::string path;  // the file's path on the guest
        CompactPicture picture;
    };

    // Reads go to the engine as this client, on a link of the maker's own.
    explicit ThumbnailMaker(qvproto::ClientInfo client);
    ~ThumbnailMaker();
    ThumbnailMaker(const ThumbnailMaker&) = delete;
    ThumbnailMaker& operator=(const ThumbnailMaker&) = delete;

    // The photo `entry` of the rescue's volume; `key` is its thumbnail cache key.
    void add(std::string key, qvproto::RescueRecord rescue, DirEntry entry);
    // The pictures made since the last call.
    std::vector<Made> take_made();
    // Files handed over whose pictures were not taken yet.
    std::size_t in_hand() const;
    // Drops the files not made yet (another folder or source is shown); a photo being read is
    // let go after its current piece.
    void forget_waiting();

  private:
    struct Waiting {
        std::string key;
        qvproto::RescueRecord rescue;
        DirEntry entry;
    };
    void run();
    std::optional<std::vector<std::uint8_t>> read_photo(const Waiting& item, std::uint64_t round);
    bool let_go(std::uint64_t round) const;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;
    std::vector<Made> made_;
    std::size_t working_ = 0;
    std::uint64_t round_ = 0;  // counts forget_waiting calls: work of an earlier round is let go
    bool stopping_ = false;
    // Only the maker's thread uses the session; the cutter wakes a read that waits on a disk
    // when the maker stops.
    std::shared_ptr<LinkCutter> cutter_ = std::make_shared<LinkCutter>();
    EngineSession session_;
    std::thread thread_;
};

}  // namespace apps
