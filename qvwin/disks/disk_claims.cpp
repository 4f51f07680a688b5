/*
 * Turns a disk path or open image into a claim id, and holds that id through a named event plus a
 * registry key describing the holder. The event decides who owns the disk; the key only tells
 * others whom to name. Claiming creates the event first and then the key, and releasing undoes
 * them in reverse order. A reader checks the key against the event to drop leftovers.
 */
#include "qvwin/disks/disk_claims.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "qvwin/disks/block_devices.hpp"
#include "qvwin/disks/disk_enum.hpp"
#include "qvwin/disks/raw_disk.hpp"
#include "qvwin/registry/registry.hpp"
#include "qvwin/base/siphash.hpp"
#include "qvwin/base/utf8_text.hpp"
#include "qvwin/base/win_error.hpp"

namespace qvwin {
namespace {

std::string claim_key(std::string_view id) { return fmt::format("{}\\{}", kDiskClaimsKey, id); }
std::string event_name(std::string_view id) { return fmt::format("Global\\KestrelvaneDisk-{}", id); }

// A name that leads to no file yet: its canonical spelling.
std::string canonical_image_path(std::string_view path) {
    std::string p(path);
    char* real = ::realpath(p.c_str(), nullptr);
    // When realpath fails, as for a missing file, the path is used as given.
    if (real == nullptr) return p;
    std::string out(real);
    ::free(real);
    return out;
}

}  // namespace

DiskClaim::DiskClaim(std::string id, NamedEvent event)
    : id_(std::move(id)), event_(std::move(event)) {}

DiskClaim::DiskClaim(DiskClaim&& other) noexcept
    : id_(std::move(other.id_)), event_(std::move(other.event_)) {}

DiskClaim& DiskClaim::operator=(DiskClaim&& other) noexcept {
    if (this != &other) {
        // The old claim must go while id_ still names its key; after the moves that key could no
        // longer be found.
        release_claim(*this);
        id_ = std::move(other.id_);
        event_ = std::move(other.event_);
    }
    return *this;
}

DiskClaim::~DiskClaim() { release_claim(*this); }

std::string claim_id(std::string_view path) {
    if (auto n = parse_physical_drive_path(path)) return fmt::format("disk{}", *n);
    // O_PATH gets a descriptor fit for fstat without needing read permission on the file.
    Fd named(::open(std::string(path).c_str(), O_PATH | O_CLOEXEC));
    if (named) return image_claim_id(named.get());
    // Lowercasing makes spellings that differ only in case share one id.
    std::string bytes = unicode_lower(canonical_image_path(path));
    bytes.push_back('\xFF');
    std::uint64_t hash = siphash13(
        0, 0, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    return fmt::format("img-{:016x}", hash);
}

std::string image_claim_id(int image) {
    struct stat info {};
    if (::fstat(image, &info) != 0) return "img-unknown";
    // An image behind loop3 listed as disk 5 yields "disk5", so claiming the file and claiming the
    // drive collide.
    if (auto loop = loop_device_backed_by(info.st_dev, info.st_ino))
        if (auto n = disk_number_of_block(*loop)) return fmt::format("disk{}", *n);
    const std::uint64_t identity[2] = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    std::uint64_t hash = siphash13(0, 0, {reinterpret_cast<const std::uint8_t*>(identity), sizeof identity});
    return fmt::format("img-{:016x}", hash);
}

std::variant<DiskClaim, ClaimHolder> create_claim(std::string_view id, const ClaimHolder& holder) {
    auto event = create_named_event(event_name(id));
    // Any failure to create the event ends here, so the returned holder can be empty.
    if (!event) return read_claim(id);
    // The event alone protects the disk; a key that cannot be written only loses the names.
    (void)create_volatile_key(claim_key(id), {{"Engine", holder.engine},
                                              {"Owner", holder.owner},
                                              {"OwnerName", holder.owner_name}});
    return DiskClaim(std::string(id), std::move(*event));
}

ClaimHolder read_claim(std::string_view id) {
    std::string key = claim_key(id);
    ClaimHolder h{read_hklm_text(key, "Engine").value_or(""),
                  read_hklm_text(key, "Owner").value_or(""),
                  read_hklm_text(key, "OwnerName").value_or("")};
    if (h.engine.empty()) return h;
    auto alive = probe_named_event(event_name(id));
    // Only "not found" proves the holder gone; any other error keeps the claim.
    if (alive || alive.error() != kErrorFileNotFound) return h;
    (void)delete_hklm_tree(key);
    return {};
}

void release_claim(DiskClaim& claim) {
    // A claim already released has no valid event, so releasing it again leaves the key alone.
    if (!claim.event_.valid()) return;
    (void)delete_hklm_tree(claim_key(claim.id_));
    // Closed last: while the event exists nobody else can claim the id, so the deletion above
    // cannot hit a new holder's key.
    claim.event_.close();
}

// Removes the keys only; events still held go on blocking new claims.
void delete_all_claims() { (void)delete_hklm_tree(kDiskClaimsKey); }

}  // namespace qvwin
