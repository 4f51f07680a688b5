/*
 * Decides what becomes of MFT records that say they are in use while the bitmap calls them free.
 * settle gathers these candidates, then judges each by its links: to the parent folders in its
 * names or, if it has none, to its base record. Link states depend on the fates of other
 * candidates, so passes repeat until nothing changes. Resurrected and orphaned records then get
 * their bit set in the plan's bitmap. is_undecided and parent_gone rely on those results, so
 * settle must run first.
 */
#include "guest/ntfsmend/mft_allocation.hpp"

#include <algorithm>
#include <deque>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/file_records.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t first_user_record = 16;

// Every resident $FILE_NAME value of a record; each begins with its parent's reference.
std::vector<std::vector<uint8_t>> file_names(uint8_t* record, uint32_t size) {
  std::vector<std::vector<uint8_t>> names;
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == attr_file_name && !attr_is_non_resident(a) && attr_value_length(a) >= 66)
      names.emplace_back(resident_value(a), resident_value(a) + attr_value_length(a));
  return names;
}

// Reads 8 bytes without a check: file_names and parent_gone both refuse names shorter than 66
// bytes.
uint64_t parent_of(const std::vector<uint8_t>& name) { return get_u64(name.data()); }

}  // namespace

AllocationPlan::AllocationPlan(int device, const VolumeGeometry& volume, const MftRuns& runs, uint64_t total_records,
                               std::vector<uint8_t> bitmap)
    : device_(device), volume_(volume), runs_(runs), total_(total_records), bitmap_(std::move(bitmap)) {}

// Record 19 is bit 3 of byte 2. A record past the end of the bitmap does not count as free.
bool AllocationPlan::free_in_bitmap(uint64_t n) const {
  return n / 8 < bitmap_.size() && !(bitmap_[n / 8] >> (n % 8) & 1);
}

// Reads a record at most once per number and keeps the answer, failures included. The raw read
// comes first because an all-zero record is told apart from an unreadable one: link_state calls
// the former gone and the latter unknown.
const RecordFacts& AllocationPlan::facts(uint64_t n) {
  auto it = facts_.find(n);
  if (it != facts_.end()) return it->second;
  RecordFacts f;
  std::vector<uint8_t> record(volume_.record_size);
  uint64_t offset = 0;
  if (n < total_ && mft_record_offset(volume_.boot, runs_, n, volume_.record_size, &offset) == 0 &&
      read_exact_at(device_, record.data(), record.size(), static_cast<off_t>(offset)) ==
          static_cast<ssize_t>(record.size()))
    f.zeroed = std::all_of(record.begin(), record.end(), [](uint8_t b) { return b == 0; });
  if (n < total_ && read_mft_record(device_, volume_.boot, runs_, n, volume_.record_size, record.data(), false) == 0) {
    f.readable = true;
    f.in_use = record_flags(record.data()) & record_in_use;
    f.directory = record_flags(record.data()) & record_is_directory;
    f.sequence = get_u16(record.data() + 0x10);
    f.base = record_base_reference(record.data());
    AttributeWalk walk = attribute_walk_begin(record.data(), volume_.record_size);
    while (next_attribute(walk)) {
    }
    f.malformed = walk.malformed;
  }
  return facts_.emplace(n, f).first->second;
}

// Returns false for a record that is unreadable, not in use or has a damaged attribute chain;
// settle then makes no candidate of it.
bool AllocationPlan::describe(uint64_t n, Candidate* out) {
  const uint32_t rs = volume_.record_size;
  std::vector<uint8_t> record(rs);
  if (read_mft_record(device_, volume_.boot, runs_, n, rs, record.data(), false) != 0) return false;
  if (!(record_flags(record.data()) & record_in_use)) return false;
  AttributeWalk walk = attribute_walk_begin(record.data(), rs);
  while (next_attribute(walk)) {
  }
  if (walk.malformed) return false;
  out->record = n;
  out->names = file_names(record.data(), rs);
  out->base = record_base_reference(record.data());
  // An extension record without names stops here too: its base is the link it will be judged by.
  if (!out->names.empty() || out->base != 0) return true;
  // A base record whose names were moved to extension records: its attribute list says where.
  auto held = records_of_file(device_, volume_, runs_, n, record.data());
  for (size_t i = 1; i < held.size(); ++i)
    for (auto& name : file_names(held[i].bytes.data(), rs)) out->names.push_back(std::move(name));
  return true;
}

// Gives gone only on evidence: a number past the table, a zeroed or unused record, another
// sequence number, a non-folder where a folder is needed, or a stale candidate. Damage gives
// unknown, which keeps a record from being called orphaned or stale. A sequence number of 0 in the
// reference matches any.
AllocationPlan::Link AllocationPlan::link_state(uint64_t reference, bool folder) {
  const uint64_t target = reference & reference_record_mask;
  const auto sequence = static_cast<uint16_t>(reference >> 48);
  if (target >= total_) return Link::gone;
  const RecordFacts& f = facts(target);
  if (f.zeroed) return Link::gone;
  if (!f.readable) return Link::unknown;
  if (!f.in_use || (sequence != 0 && sequence != f.sequence) || (folder && !f.directory)) return Link::gone;
  auto it = index_.find(target);
  if (it != index_.end()) {
    // A candidate still pending gives unknown, so the order in which candidates are visited cannot
    // condemn a record too early.
    const Fate fate = candidates_[it->second].fate;
    if (fate == Fate::resurrected || fate == Fate::orphaned) return Link::alive;
    return fate == Fate::stale ? Link::gone : Link::unknown;
  }
  // In use and not settled here: allocated, a system record, or one the plan could not read whole.
  return target < first_user_record || !free_in_bitmap(target) ? Link::alive : Link::unknown;
}

// Whether the folder's $I30 index lists the child under that name.
bool AllocationPlan::lists(uint64_t folder, uint64_t child, const std::vector<uint8_t>& name) {
  // The upcase table is loaded on first need and tried only once; after a failure it stays empty
  // and each later lookup answers false.
  if (!upcase_tried_) {
    upcase_tried_ = true;
    if (load_upcase(device_, volume_.boot, runs_, volume_.record_size, &upcase_, false) != 0) upcase_.clear();
  }
  const uint32_t rs = volume_.record_size;
  std::vector<uint8_t> record(rs);
  if (upcase_.empty() || read_mft_record(device_, volume_.boot, runs_, folder, rs, record.data(), false) != 0)
    return false;
  auto held = records_of_file(device_, volume_, runs_, folder, record.data());
  return find_index_entry_in(device_, volume_.boot, find_i30_in_records(held, rs, attr_index_root, false),
                             find_i30_in_records(held, rs, attr_index_allocation, true), name.data(),
                             static_cast<uint32_t>(name.size()), upcase_) == child;
}

// A folder whose sequence number moved on is still the child's when its index lists the child: the
// number alone does not make the child an orphan.
AllocationPlan::Link AllocationPlan::folder_state(uint64_t child, const std::vector<uint8_t>& name) {
  const uint64_t reference = parent_of(name);
  const uint64_t target = reference & reference_record_mask;
  const auto sequence = static_cast<uint16_t>(reference >> 48);
  if (target < total_) {
    const RecordFacts& f = facts(target);
    // When the index vouches for the child, the bare record number is passed on: its sequence bits
    // are 0, so link_state skips the comparison that would have failed.
    if (f.readable && f.in_use && f.directory && sequence != 0 && sequence != f.sequence &&
        lists(target, child, name))
      return link_state(target, true);
  }
  return link_state(reference, true);
}

// One live folder is enough. The base record counts only for a candidate without names.
bool AllocationPlan::any_alive(const Candidate& c) {
  for (const auto& name : c.names)
    if (folder_state(c.record, name) == Link::alive) return true;
  return c.names.empty() && c.base != 0 && link_state(c.base, false) == Link::alive;
}

// One unknown link is enough to prevent this. With neither names nor a base the answer is false
// here and in any_alive, so such a record ends undecided.
bool AllocationPlan::all_gone(const Candidate& c) {
  if (c.names.empty()) return c.base != 0 && link_state(c.base, false) == Link::gone;
  for (const auto& name : c.names)
    if (folder_state(c.record, name) != Link::gone) return false;
  return true;
}

// The binary search needs the sorting done at the end of settle.
bool AllocationPlan::is_undecided(uint64_t n) const {
  return std::binary_search(undecided_.begin(), undecided_.end(), n);
}

// Without a given list, each user record that is free in the bitmap is examined. Given numbers
// pass the same filter, and the index_ check drops duplicates.
void AllocationPlan::settle(const std::vector<uint64_t>* given) {
  std::vector<uint64_t> numbers;
  if (given) {
    numbers = *given;
  } else {
    const uint64_t end = std::min<uint64_t>(total_, bitmap_.size() * 8);
    for (uint64_t n = first_user_record; n < end; ++n)
      if (free_in_bitmap(n)) numbers.push_back(n);
  }
  for (uint64_t n : numbers) {
    Candidate c;
    if (n < first_user_record || !free_in_bitmap(n) || index_.count(n) || !describe(n, &c)) continue;
    // The position is stored before the push, so it equals the index the candidate is about to
    // take.
    index_.emplace(n, candidates_.size());
    candidates_.push_back(std::move(c));
  }
  // Who hangs from whom, so that a settled record wakes the records that hang from it.
  std::unordered_multimap<uint64_t, size_t> hanging;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    for (const auto& name : candidates_[i].names) hanging.emplace(parent_of(name) & reference_record_mask, i);
    if (candidates_[i].base != 0) hanging.emplace(candidates_[i].base & reference_record_mask, i);
  }
  // true when any record changed its fate.
  auto settle_until_fixed = [&](Fate fate) {
    bool changed = false;
    std::deque<size_t> work;
    for (size_t i = 0; i < candidates_.size(); ++i) work.push_back(i);
    while (!work.empty()) {
      Candidate& c = candidates_[work.front()];
      work.pop_front();
      // A fate is set once and never revised, so each record wakes its dependants only once and
      // the queue runs dry.
      if (c.fate != Fate::pending) continue;
      // Only a record with names can be orphaned; a nameless one whose base is gone has to wait
      // for the stale pass.
      const bool fits = fate == Fate::resurrected ? any_alive(c)
                        : fate == Fate::orphaned  ? !c.names.empty() && all_gone(c)
                                                  : all_gone(c);
      if (!fits) continue;
      c.fate = fate;
      changed = true;
      auto range = hanging.equal_range(c.record);
      for (auto it = range.first; it != range.second; ++it) work.push_back(it->second);
    }
    return changed;
  };
  // Every resurrection first; a file whose folders are all gone stays as an orphan, and what hangs
  // from it lives on with it. A record is stale only when nothing it hangs from can come back.
  bool changed = true;
  // Orphans can revive others, hence the loop. Say folder 40 sat in a deleted folder and holds
  // file 50: the first round orphans 40, the second finds 50's folder alive and resurrects it. Two
  // folders that name each other as parent stay pending and end undecided.
  while (changed) {
    changed = settle_until_fixed(Fate::resurrected);
    // The call stands left of the || so that it runs even when the pass before it changed
    // something.
    changed = settle_until_fixed(Fate::orphaned) || changed;
  }
  // Must come last: a stale record makes links to it gone, which could condemn records that a
  // later orphan would have saved.
  settle_until_fixed(Fate::stale);
  for (const Candidate& c : candidates_) {
    if (c.fate == Fate::resurrected || c.fate == Fate::orphaned) {
      // The byte exists because free_in_bitmap was true for each candidate.
      bitmap_[c.record / 8] = static_cast<uint8_t>(bitmap_[c.record / 8] | 1 << (c.record % 8));
      (c.fate == Fate::resurrected ? resurrected_ : orphaned_).push_back(c.record);
    } else if (c.fate == Fate::stale) {
      stale_.push_back(c.record);
    } else {
      undecided_.push_back(c.record);
    }
  }
  // Candidates follow the order of the given list, which need not be ascending.
  for (auto* list : {&resurrected_, &orphaned_, &stale_, &undecided_}) std::sort(list->begin(), list->end());
}

// Tells whether the parent named in a file name key is certainly gone. Short keys, system folders
// and unknown states answer false; a parent number past the table answers true.
bool AllocationPlan::parent_gone(uint64_t child, const uint8_t* key, uint32_t key_length) {
  if (key_length < 66) return false;
  const std::vector<uint8_t> name(key, key + key_length);
  const uint64_t target = parent_of(name) & reference_record_mask;
  if (target >= total_) return true;
  if (target < first_user_record) return false;
  return folder_state(child, name) == Link::gone;
}

}  // namespace ntfsmend
