// The grid's pictures decoded on a thread of their own, below the worker's priority: the worker
// reads a photo and hands its bytes over, and is free for the window's next command while the
// picture is made (a camera's JPEG takes tens of milliseconds to decode).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apps/common/qt/compact_picture.hpp"

namespace apps {

class ThumbnailDecoder {
  public:
    struct Made {
        std::string key;   // the thumbnail cache's key when the file was handed over
        std::string path;  // the file's path on the guest
        CompactPicture picture;
    };

    ThumbnailDecoder();
    ~ThumbnailDecoder();
    ThumbnailDecoder(const ThumbnailDecoder&) = delete;
    ThumbnailDecoder& operator=(const ThumbnailDecoder&) = delete;

    void add(std::string key, std::string path, std::vector<std::uint8_t> bytes);
    // The pictures made since the last call.
    std::vector<Made> take_made();
    // Files handed over whose pictures were not taken yet.
    std::size_t in_hand() const;
    // Drops the files not decoded yet (another folder or source is shown).
    void forget_waiting();

  private:
    struct Waiting {
        std::string key;
        std::string path;
        std::vector<std::uint8_t> bytes;
    };
    void run();

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Waiting> waiting_;
    std::vector<Made> made_;
    std::size_t decoding_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace apps
