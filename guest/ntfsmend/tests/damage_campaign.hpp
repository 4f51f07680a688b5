#pragma once
// Damage as a disk does it, judged by a reader that is not ours: each case spoils a copy of a healthy
// volume, reads it through a read-only ntfs-3g mount (every name, every file, every stream), then
// runs ntfsmend's check, its repair as the agent runs it (a second pass with --clear-dirty when the
// first leaves the flag set) and its undo, and holds the tool to what ntfs-3g read.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ntfs_test_image.hpp"

namespace ntfsmend_test {

// What ntfs-3g reads of a volume: sorted lines, one per folder, file and named stream, with the
// hash of what it read ("E ..." lines are what it could not read).
struct Reading {
  bool mounted = false;
  std::set<std::string> lines;
};
Reading read_with_ntfs3g(const std::string& image, const std::string& work_dir);
// The names of the healthy reading that this one lacks or cannot read (a name gone, a file or
// stream unreadable, no mount); what a name reads is not compared: damage to data is no structure's.
std::vector<std::string> missing_from(const Reading& healthy, const Reading& other);

// The places a disk's damage lands in, as the seeded cases pick them.
enum class Region : uint8_t { mft_record, index_block, attribute_list, volume_bitmap, mft_mirror, boot_sector, count };
const char* region_name(Region r);

struct Span {
  uint64_t offset = 0;
  uint64_t length = 0;
};
// The byte ranges of each region on a volume (in-use records, the folders' index blocks, the
// attribute lists' values, the used part of $Bitmap, the mirrored records, the boot sector).
std::vector<Span> region_spans(TestVolume& v, Region r);

struct CaseVerdict {
  bool seen = false;          // ntfs-3g reads less than on the healthy volume
  bool check_clean = false;   // the check exited 0
  bool repair_clean = false;  // the repair said the volume is clean
  bool clean_wrongly = false; // ...while ntfs-3g then misses something of the healthy volume
  bool moved = false;         // a file ntfs-3g read on the damaged volume is gone from its name after the repair
  bool whole_after = false;   // after the repair ntfs-3g reads every file of the healthy volume
  bool undo_exact = true;     // the undo gave back the damaged image byte for byte
  std::string story;          // what happened, for a failing case's message
  std::string repair_output;  // both passes
  int lost_found_files = 0;   // files ntfs-3g reads in lost+found after the repair
  bool wrong() const { return (seen && check_clean) || clean_wrongly || moved || !undo_exact; }
};

// Judges one damaged volume (already damaged in place) against the healthy reading.
CaseVerdict judge_damaged_volume(TestVolume& v, const Reading& healthy);

// The seeded campaign: case i of a seed damages one region (a single flipped bit, or a run of 2 to 32
// bytes written over) and is judged; cases run on `jobs` threads.
struct RegionTally {
  uint64_t bytes = 0;  // the region's size on the healthy volume
  int cases = 0, seen = 0, check_clean_wrongly = 0, repair_clean_wrongly = 0, moved = 0, undo_not_exact = 0;
};
struct CampaignResult {
  RegionTally by_region[static_cast<int>(Region::count)];
  std::vector<std::string> wrong_cases;  // the story of every case that broke a rule
};
CampaignResult run_campaign(uint64_t seed, int first_case, int case_count, int stride, int jobs);
std::string campaign_table(const CampaignResult& result);

}  // namespace ntfsmend_test
