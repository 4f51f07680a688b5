#include "apps/recovery/worker/thumbnail_maker.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "apps/common/desktop/app_log.hpp"
#include "apps/recovery/worker/picture_decoding.hpp"

namespace apps {

namespace {

// Thumbnails come after the window and the worker: on a busy machine the maker gives way.
constexpr int kMakerNice = 10;
// A photo's piece per guest read: the engine and the guest serve it in one short burst, and a
// photo that is let go stops after it.
constexpr std::uint64_t kPhotoReadPiece = 262144;

}  // namespace

ThumbnailMaker::ThumbnailMaker(qvproto::ClientInfo client)
    : session_{std::move(client), std::nullopt, std::nullopt, cutter_}, thread_([this] { run(); }) {}

ThumbnailMaker::~ThumbnailMaker() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    // A read that waits on the disk ends now.
    cutter_->cut();
    wake_.notify_all();
    thread_.join();
}

void ThumbnailMaker::add(std::string key, qvproto::RescueRecord rescue, DirEntry entry) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back({std::move(key), std::move(rescue), std::move(entry)});
    }
    wake_.notify_one();
}

std::vector<ThumbnailMaker::Made> ThumbnailMaker::take_made() {
    std::lock_guard lock(mutex_);
    return std::exchange(made_, {});
}

std::size_t ThumbnailMaker::in_hand() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + working_ + made_.size();
}

void ThumbnailMaker::forget_waiting() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
    ++round_;
}

bool ThumbnailMaker::let_go(std::uint64_t round) const {
    std::lock_guard lock(mutex_);
    return stopping_ || round != round_;
}

std::optional<std::vector<std::uint8_t>> ThumbnailMaker::read_photo(const Waiting& item,
                                                                    std::uint64_t round) {
    session_.rescue = item.rescue;
    const DirEntry& entry = item.entry;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kPicturePreviewMaxBytes)));
    while (bytes.size() < entry.size) {
        if (let_go(round)) return std::nullopt;
        auto piece = read_file_range(session_, entry.path, bytes.size(), kPhotoReadPiece);
        if (!piece) {
            if (!let_go(round)) log_line("thumbnail {}: {}", entry.path, piece.error());
            return std::nullopt;
        }
        if (piece->empty()) break;
        bytes.insert(bytes.end(), piece->begin(), piece->end());
    }
    return bytes;
}

void ThumbnailMaker::run() {
    // The nice value of this thread alone (Linux keeps one per thread).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kMakerNice);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        const std::uint64_t round = round_;
        ++working_;
        lock.unlock();
        std::optional<CompactPicture> thumbnail;
        std::optional<std::vector<std::uint8_t>> bytes = read_photo(next, round);
        // A photo let go after its last piece is not decoded either.
        if (bytes && !let_go(round)) {
            // Bytes that are no picture give no thumbnail; they are tried again another time.
            if (std::optional<RgbaImage> picture = decode_thumbnail(*bytes, 240, 180))
                thumbnail = cached_thumbnail(*picture);
        }
        lock.lock();
        --working_;
        if (thumbnail && round == round_)
            made_.push_back({std::move(next.key), std::move(next.entry.path), std::move(*thumbnail)});
    }
}

}  // namespace apps
