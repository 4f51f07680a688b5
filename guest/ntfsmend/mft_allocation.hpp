#pragma once
// Records in use that the $MFT bitmap calls free: each is settled by the record it hangs from (its
// parent folder, or its base record), for all of them together before any is judged, so the order
// in which the records lie never decides. A file whose folders are all gone is an orphan: it stays
// allocated for orphan recovery, never freed. What no record proves stays undecided.
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

// What a record says about itself, as far as the plan needs it.
struct RecordFacts {
  bool readable = false;
  bool zeroed = false;  // every byte 0: the record holds no file at all
  bool in_use = false;
  bool directory = false;
  bool malformed = false;
  uint16_t sequence = 0;
  uint64_t base = 0;  // base record reference; 0 for a base record
};

class AllocationPlan {
 public:
  AllocationPlan(int device, const VolumeGeometry& volume, const MftRuns& runs, uint64_t total_records,
                 std::vector<uint8_t> bitmap);

  // Settles the given records (in use, well formed, above 15, free in the bitmap); when candidates is
  // null the plan finds them with a pass over the records the bitmap calls free.
  void settle(const std::vector<uint64_t>* candidates = nullptr);

  const std::vector<uint8_t>& bitmap() const { return bitmap_; }  // with the resurrected records set
  const std::vector<uint64_t>& resurrected() const { return resurrected_; }
  const std::vector<uint64_t>& orphaned() const { return orphaned_; }  // kept allocated, folder gone
  const std::vector<uint64_t>& stale() const { return stale_; }         // extension records of a gone base
  const std::vector<uint64_t>& undecided() const { return undecided_; }
  bool is_undecided(uint64_t n) const;

  // True when record `child`, whose $FILE_NAME value is `key`, has lost the folder that key names: the
  // parent lies past the records, or the record there is no longer that folder (zeroed, free, not a
  // folder, or another sequence number while its index does not list the child). Parents up to 15 and
  // records that cannot be read are never called gone.
  bool parent_gone(uint64_t child, const uint8_t* key, uint32_t key_length);

  const RecordFacts& facts(uint64_t n);

 private:
  enum class Fate : uint8_t { pending, resurrected, orphaned, stale };
  enum class Link : uint8_t { alive, gone, unknown };
  struct Candidate {
    uint64_t record;
    std::vector<std::vector<uint8_t>> names;  // its $FILE_NAME values: each names the folder it hangs in
    uint64_t base = 0;              // extension record: its base record's reference
    Fate fate = Fate::pending;
  };

  bool free_in_bitmap(uint64_t n) const;
  bool describe(uint64_t n, Candidate* out);
  Link link_state(uint64_t reference, bool folder);
  Link folder_state(uint64_t child, const std::vector<uint8_t>& name);
  bool lists(uint64_t folder, uint64_t child, const std::vector<uint8_t>& name);
  bool any_alive(const Candidate& c);
  bool all_gone(const Candidate& c);

  int device_;
  const VolumeGeometry& volume_;
  const MftRuns& runs_;
  uint64_t total_;
  std::vector<uint8_t> bitmap_;
  std::vector<Candidate> candidates_;
  std::unordered_map<uint64_t, size_t> index_;  // record -> candidate
  std::unordered_map<uint64_t, RecordFacts> facts_;
  std::vector<uint16_t> upcase_;  // loaded when a folder's index is first searched
  bool upcase_tried_ = false;
  std::vector<uint64_t> resurrected_, orphaned_, stale_, undecided_;
};

}  // namespace ntfsmend
