// The details pane of the focused row and its preview: the start of a text file, a picture
// decoded in this process, or the desktop's thumbnail of other types; list thumbnails of
// pictures; opening a found file with its program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "apps/common/guest/guest_listing.hpp"
#include "apps/common/qt/thumbnails.hpp"
#include "apps/common/base/rgba_image.hpp"
#include "apps/recovery/worker/picture_decoding.hpp"
#include "apps/recovery/worker/worker.hpp"

namespace apps {

inline constexpr std::uint64_t kTextPreviewBytes = 65536;
inline constexpr std::size_t kTextPreviewChars = 3000;
inline constexpr int kPreviewWidth = 1600;
inline constexpr int kPreviewHeight = 1200;
inline constexpr int kShellThumbnailSize = 1024;
inline constexpr std::size_t kThumbnailQueueRows = 120;

// The first characters of a text file's bytes; invalid sequences, a character cut at the end
// among them, read as U+FFFD.
std::string text_preview(std::string_view bytes);
// The type, and for a file its size: "JPEG 图片 · 2.1 MB".
std::string entry_detail_line(const DirEntry& entry);
// A file that gets a list thumbnail: a picture type decoded here, not empty, not too large
// and not made yet.
bool thumbnail_candidate(const WorkerState& state, const DirEntry& entry);
// The cache key of a file's thumbnail: the same path on another source is another picture.
std::string thumbnail_key(const WorkerState& state, std::string_view path);

// The cached thumbnails of rows, the source's part of the key made once for all rows.
class ThumbnailLookup {
  public:
    explicit ThumbnailLookup(const WorkerState& state);
    // None when the row has no picture.
    const CompactPicture* find(std::string_view path);

  private:
    const WorkerState& state_;
    std::string key_;
    std::size_t source_length_ = 0;
};

// A preview left waiting on the disk is due to be read again (retry_preview).
bool preview_retry_due(const WorkerState& state);

}  // namespace apps
