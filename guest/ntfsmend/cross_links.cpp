/*
 * Finds clusters claimed by more than one file and names the records that share them. During the
 * scan, claim_clusters marks each cluster in a shared bitmap and notes a later claimant when the
 * bit is already set. The bitmap does not say who came first, so report_cross_links reads the
 * earlier records again and looks for one whose runs map the noted cluster. It therefore has to
 * run after the claims are complete.
 */
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_scan.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

// Limits the links kept for the report, and so the work of the second pass; the count of
// cross-linked clusters goes on past it.
constexpr size_t max_cross_links = 20;

// The record's first name, for the report; unprintable units as '?'.
std::string file_name_of(uint8_t* record, uint32_t size) {
  uint32_t length = 0;
  const uint8_t* value = record_file_name(record, size, &length);
  std::string name;
  if (!value) return name;
  // The name starts at byte 66, which is 33 units, so a value of 76 bytes holds at most 76 / 2 -
  // 33 = 5. The smaller number wins if the stored length claims more.
  const uint32_t units = std::min<uint32_t>(value[64], length / 2 - 33);
  for (uint32_t i = 0; i < units; ++i) {
    const uint16_t c = get_u16(value + 66 + 2 * i);
    name.push_back(c < 0x20 || c > 0x7E ? '?' : static_cast<char>(c));
  }
  return name;
}

// Whether a non-resident attribute of the record maps the cluster.
bool record_maps(uint8_t* record, uint32_t size, uint64_t cluster) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (!attr_is_non_resident(a)) continue;
    uint32_t at = attr_mapping_pairs_offset(a);
    const uint32_t end = attr_length(a);
    // lcn lives outside the loop because NTFS stores the start of a run as a difference from the
    // run before it.
    int64_t lcn = 0, length = 0;
    bool sparse = false;
    // Decoding stops at the end of the attribute or at the first result that is not positive, so
    // at grows on every pass. Subtracting lcn avoids the overflow that lcn + length could bring: a
    // run at 100 of length 8 holds cluster 107, as 7 < 8, but not 108.
    for (int used; at < end && (used = decode_mapping_pair(a + at, end - at, &lcn, &length, &sparse)) > 0;
         at += static_cast<uint32_t>(used))
      if (!sparse && lcn >= 0 && cluster >= static_cast<uint64_t>(lcn) &&
          cluster - static_cast<uint64_t>(lcn) < static_cast<uint64_t>(length))
        return true;
  }
  return false;
}

}  // namespace

// Counts each cluster already taken but notes at most one link per call. If a run covers 10 to 13
// and 11 and 12 are taken, the count grows by 2 and the one link names cluster 11. Clusters beyond
// the volume are skipped, which keeps the index inside the bitmap.
void MftScan::claim_clusters(uint64_t lcn, uint64_t length, uint64_t record) {
  bool reported = false;
  for (uint64_t c = lcn; c < lcn + length && c < clusters; ++c) {
    uint8_t& byte = used_clusters[c / 8];
    const auto bit = static_cast<uint8_t>(1 << (c % 8));
    if (byte & bit) {
      ++counts.cross_linked;
      if (!reported && cross_links.size() < max_cross_links) cross_links.push_back({c, record});
      reported = true;
    }
    byte = static_cast<uint8_t>(byte | bit);
  }
}

void report_cross_links(MftScan& scan) {
  if (scan.cross_links.empty()) return;
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs);
  // UINT64_MAX means that no first claimant has been found yet.
  std::vector<uint64_t> first(scan.cross_links.size(), UINT64_MAX);
  std::vector<std::string> first_names(scan.cross_links.size());
  // Only records before the last claimant can have claimed a cluster first.
  uint64_t last = 0;
  for (const auto& link : scan.cross_links) last = std::max(last, link.record);
  for (uint64_t n = 0; n < last && n < scan.total_records; ++n) {
    if (read_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data(), false) != 0 ||
        !(record_flags(record.data()) & record_in_use))
      continue;
    // Records are read in rising order and a found entry is not tested again, so the lowest
    // matching record is kept. The claimant itself is left out, as it maps the cluster too.
    for (size_t i = 0; i < scan.cross_links.size(); ++i)
      if (first[i] == UINT64_MAX && n != scan.cross_links[i].record &&
          record_maps(record.data(), rs, scan.cross_links[i].cluster)) {
        first[i] = n;
        first_names[i] = file_name_of(record.data(), rs);
      }
  }
  for (size_t i = 0; i < scan.cross_links.size(); ++i) {
    // If the claimant cannot be read again, the link is still reported, with an empty name.
    const auto& link = scan.cross_links[i];
    std::string later;
    if (read_mft_record(scan.device, scan.volume.boot, scan.runs, link.record, rs, record.data(), false) == 0)
      later = file_name_of(record.data(), rs);
    // With no other record found to map the cluster, the damage is reported as a link with the
    // MFT, naming the later claimant alone.
    if (first[i] == UINT64_MAX)
      report_damage(Damage::cross_link_with_mft, static_cast<unsigned long long>(link.cluster),
                    static_cast<unsigned long long>(link.record), later.c_str());
    else
      report_damage(Damage::cross_link, static_cast<unsigned long long>(link.cluster),
                    static_cast<unsigned long long>(first[i]), first_names[i].c_str(),
                    static_cast<unsigned long long>(link.record), later.c_str());
  }
  // This total counts clusters, so it can be far higher than the number of links reported above.
  printf(
      "⚠ %llu clusters are cross-linked: the files that share them read each other's bytes (run "
      "chkdsk /f on "
      "Windows)\n",
      static_cast<unsigned long long>(scan.counts.cross_linked));
}

}  // namespace ntfsmend
