// Machine-wide claims on disks, so that two engines never serve one disk: a volatile
// registry key that names the holder and a named event that lives as long as the holder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "qvwin/disks/named_event.hpp"

namespace qvwin {

inline constexpr std::string_view kDiskClaimsKey = "SOFTWARE\\Kestrelvane\\Disks";

struct ClaimHolder {
    std::string engine;
    std::string owner;
    std::string owner_name;
    bool empty() const { return engine.empty() && owner.empty() && owner_name.empty(); }
    bool operator==(const ClaimHolder&) const = default;
};

// A claim held by this process; dropping it releases the claim.
class DiskClaim {
public:
    DiskClaim(std::string id, NamedEvent event);
    DiskClaim(DiskClaim&& other) noexcept;
    DiskClaim& operator=(DiskClaim&& other) noexcept;
    DiskClaim(const DiskClaim&) = delete;
    DiskClaim& operator=(const DiskClaim&) = delete;
    ~DiskClaim();
    const std::string& id() const { return id_; }

private:
    friend void release_claim(DiskClaim& claim);
    std::string id_;
    NamedEvent event_;
};

// "disk{N}" for \\.\PhysicalDriveN, else the claim id of the image file the path names (or,
// when it names none, "img-" and 16 hex digits of the hash of its canonical spelling).
std::string claim_id(std::string_view path);
// An image is the same disk under every name (a hard link, a bind mount): "img-" and 16 hex
// digits of the hash of its identity (device and inode), or "disk{N}" when it backs the loop
// device listed as disk N.
std::string image_claim_id(int image);
// The claim, or the holder of the claim that is already there.
std::variant<DiskClaim, ClaimHolder> create_claim(std::string_view id, const ClaimHolder& holder);
// All empty when not claimed; a stale claim (its holder gone) is removed.
ClaimHolder read_claim(std::string_view id);
void release_claim(DiskClaim& claim);
void delete_all_claims();

}  // namespace qvwin
