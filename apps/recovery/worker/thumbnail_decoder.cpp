#include "apps/recovery/worker/thumbnail_decoder.hpp"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include "apps/recovery/worker/job_following.hpp"
#include "apps/recovery/worker/worker_handlers.hpp"

namespace apps {

namespace {

// Thumbnails come after the window and the worker: on a busy machine the decoder gives way.
constexpr int kDecoderNice = 10;

}  // namespace

ThumbnailDecoder::ThumbnailDecoder() : thread_([this] { run(); }) {}

ThumbnailDecoder::~ThumbnailDecoder() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

void ThumbnailDecoder::add(std::string key, std::string path, std::vector<std::uint8_t> bytes) {
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back({std::move(key), std::move(path), std::move(bytes)});
    }
    wake_.notify_one();
}

std::vector<ThumbnailDecoder::Made> ThumbnailDecoder::take_made() {
    std::lock_guard lock(mutex_);
    return std::exchange(made_, {});
}

std::size_t ThumbnailDecoder::in_hand() const {
    std::lock_guard lock(mutex_);
    return waiting_.size() + decoding_ + made_.size();
}

void ThumbnailDecoder::forget_waiting() {
    std::lock_guard lock(mutex_);
    waiting_.clear();
}

void ThumbnailDecoder::run() {
    // The nice value of this thread alone (Linux keeps one per thread).
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), kDecoderNice);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Waiting next = std::move(waiting_.front());
        waiting_.pop_front();
        ++decoding_;
        lock.unlock();
        std::optional<RgbaImage> picture = decode_thumbnail(next.bytes, 240, 180);
        std::vector<std::uint8_t>().swap(next.bytes);
        // Bytes that are no picture give no thumbnail; they are tried again another time.
        std::optional<CompactPicture> thumbnail;
        if (picture) thumbnail = cached_thumbnail(*picture);
        lock.lock();
        --decoding_;
        if (thumbnail) made_.push_back({std::move(next.key), std::move(next.path), std::move(*thumbnail)});
    }
}

}  // namespace apps
