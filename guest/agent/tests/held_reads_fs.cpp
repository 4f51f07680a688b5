// Serves a file of zeros whose read requests can be parked and answered later. While holding,
// on_read stores the request and wakes wait_held; otherwise it replies at once. release_all takes
// the parked list and replies to each entry. LoopOnHeldFile puts a loop device on top of that file
// with losetup.
#define FUSE_USE_VERSION 35
#include "held_reads_fs.hpp"

#include <fuse_lowlevel.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace vellumd::testing {

namespace {

void reply_zeros(fuse_req_t request, std::size_t size) {
    std::vector<char> zeros(size);
    fuse_reply_buf(request, zeros.data(), size);
}

}  // namespace

HeldReadsFs::HeldReadsFs() : OneFileFs(kFileSize) { start("vellumd-held-reads"); }

HeldReadsFs::~HeldReadsFs() {
    // Answer first so no reader (ours or the agent's) is left blocked; closing the device then
    // fails any request that arrives after the loop ended.
    release_all();
    stop();
}

void HeldReadsFs::on_read(fuse_req* request, std::size_t size, off_t) {
    {
        std::lock_guard guard(lock_);
        if (holding_) {
            held_.push_back({request, size});
            ++held_total_;
            changed_.notify_all();
            return;
        }
    }
    reply_zeros(request, size);
}

void HeldReadsFs::hold_reads(bool hold) {
    std::lock_guard guard(lock_);
    // Passing false affects only later reads; those already parked wait for release_all().
    holding_ = hold;
}

void HeldReadsFs::release_all() {
    std::vector<Held> held;
    {
        std::lock_guard guard(lock_);
        holding_ = false;
        // Holding ends and the list is taken under one lock, so no read can slip in between and
        // stay parked. The replies then go out without the lock.
        held.swap(held_);
    }
    for (const Held& h : held) reply_zeros(h.request, h.size);
}

int HeldReadsFs::held_count() const {
    std::lock_guard guard(lock_);
    return held_total_;
}

bool HeldReadsFs::wait_held(int n, int timeout_ms) {
    std::unique_lock guard(lock_);
    // The total never falls: after two reads were held and released, wait_held(3) needs just one
    // more.
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms), [&] { return held_total_ >= n; });
}

LoopOnHeldFile::LoopOnHeldFile(HeldReadsFs& held) : fs(held) {
    FILE* p = ::popen(("losetup -f --show -r '" + fs.file_path() + "' 2>/dev/null").c_str(), "r");
    std::array<char, 128> line{};
    // losetup prints the device it chose; with no output, device stays empty and the destructor
    // has nothing to detach.
    if (p != nullptr && std::fgets(line.data(), line.size(), p) != nullptr) device = line.data();
    if (p != nullptr) ::pclose(p);
    while (!device.empty() && device.back() == '\n') device.pop_back();
}

LoopOnHeldFile::~LoopOnHeldFile() {
    fs.release_all();
    if (!device.empty()) std::system(("losetup -d '" + device + "'").c_str());
}

}  // namespace vellumd::testing
