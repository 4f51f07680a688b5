#include "guest/ntfsmend/mft_allocation.hpp"

#include <algorithm>
#include <deque>
#include <unordered_set>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t first_user_record = 16;
constexpr uint32_t list_entry_minimum = 26;

// The parent references of every resident $FILE_NAME of a record.
std::vector<uint64_t> file_name_parents(uint8_t* record, uint32_t size) {
  std::vector<uint64_t> parents;
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == attr_file_name && !attr_is_non_resident(a) && attr_value_length(a) >= 66)
      parents.push_back(get_u64(resident_value(a)));
  return parents;
}

}  // namespace

AllocationPlan::AllocationPlan(int device, const VolumeGeometry& volume, const MftRuns& runs, uint64_t total_records,
                               std::vector<uint8_t> bitmap)
    : device_(device), volume_(volume), runs_(runs), total_(total_records), bitmap_(std::move(bitmap)) {}

bool AllocationPlan::free_in_bitmap(uint64_t n) const {
  return n / 8 < bitmap_.size() && !(bitmap_[n / 8] >> (n % 8) & 1);
}

const RecordFacts& AllocationPlan::facts(uint64_t n) {
  auto it = facts_.find(n);
  if (it != facts_.end()) return it->second;
  RecordFacts f;
  std::vector<uint8_t> record(volume_.record_size);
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
  out->parents = file_name_parents(record.data(), rs);
  out->base = record_base_reference(record.data());
  if (!out->parents.empty() || out->base != 0) return true;
  // A base record whose names were moved to extension records: its attribute list says where.
  uint8_t* list = find_attribute(record.data(), rs, attr_attribute_list, false, 0);
  if (!list) list = find_attribute(record.data(), rs, attr_attribute_list, true, 0);
  if (!list) return true;
  const uint64_t size = attr_is_non_resident(list) ? attr_data_size(list) : attr_value_length(list);
  if (size > max_attribute_list_size) return true;
  std::vector<uint8_t> bytes(size);
  if (read_attribute_value(device_, volume_.boot, list, bytes.data(), size, volume_.clusters, false) !=
      static_cast<int>(size))
    return true;
  std::unordered_set<uint64_t> seen;
  std::vector<uint8_t> extension(rs);
  for (uint64_t at = 0; at + list_entry_minimum <= size;) {
    const uint8_t* e = bytes.data() + at;
    const uint16_t length = get_u16(e + 4);
    if (length == 0 || length > size - at) break;
    const uint64_t holder = get_u64(e + 16) & reference_record_mask;
    at += length;
    if (get_u32(e) != attr_file_name || holder == n || !seen.insert(holder).second) continue;
    if (read_mft_record(device_, volume_.boot, runs_, holder, rs, extension.data(), false) != 0 ||
        !(record_flags(extension.data()) & record_in_use) ||
        (record_base_reference(extension.data()) & reference_record_mask) != n)
      continue;
    for (uint64_t parent : file_name_parents(extension.data(), rs)) out->parents.push_back(parent);
  }
  return true;
}

AllocationPlan::Link AllocationPlan::link_state(uint64_t reference, bool folder) {
  const uint64_t target = reference & reference_record_mask;
  const auto sequence = static_cast<uint16_t>(reference >> 48);
  if (target >= total_) return Link::gone;
  const RecordFacts& f = facts(target);
  if (!f.readable) return Link::unknown;
  if (!f.in_use || (sequence != 0 && sequence != f.sequence) || (folder && !f.directory)) return Link::gone;
  auto it = index_.find(target);
  if (it != index_.end()) {
    const Fate fate = candidates_[it->second].fate;
    return fate == Fate::resurrected ? Link::alive : fate == Fate::stale ? Link::gone : Link::unknown;
  }
  // In use and not settled here: allocated, a system record, or one the plan could not read whole.
  return target < first_user_record || !free_in_bitmap(target) ? Link::alive : Link::unknown;
}

bool AllocationPlan::any_alive(const Candidate& c) {
  for (uint64_t parent : c.parents)
    if (link_state(parent, true) == Link::alive) return true;
  return c.parents.empty() && c.base != 0 && link_state(c.base, false) == Link::alive;
}

bool AllocationPlan::all_gone(const Candidate& c) {
  if (c.parents.empty()) return c.base != 0 && link_state(c.base, false) == Link::gone;
  for (uint64_t parent : c.parents)
    if (link_state(parent, true) != Link::gone) return false;
  return true;
}

bool AllocationPlan::is_undecided(uint64_t n) const {
  return std::binary_search(undecided_.begin(), undecided_.end(), n);
}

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
    index_.emplace(n, candidates_.size());
    candidates_.push_back(std::move(c));
  }
  // Who hangs from whom, so that a settled record wakes the records that hang from it.
  std::unordered_multimap<uint64_t, size_t> hanging;
  for (size_t i = 0; i < candidates_.size(); ++i) {
    for (uint64_t parent : candidates_[i].parents) hanging.emplace(parent & reference_record_mask, i);
    if (candidates_[i].base != 0) hanging.emplace(candidates_[i].base & reference_record_mask, i);
  }
  auto settle_until_fixed = [&](Fate fate) {
    std::deque<size_t> work;
    for (size_t i = 0; i < candidates_.size(); ++i) work.push_back(i);
    while (!work.empty()) {
      Candidate& c = candidates_[work.front()];
      work.pop_front();
      if (c.fate != Fate::pending) continue;
      if (fate == Fate::resurrected ? !any_alive(c) : !all_gone(c)) continue;
      c.fate = fate;
      auto range = hanging.equal_range(c.record);
      for (auto it = range.first; it != range.second; ++it) work.push_back(it->second);
    }
  };
  // Every resurrection first: a record is stale only when nothing it hangs from can come back.
  settle_until_fixed(Fate::resurrected);
  settle_until_fixed(Fate::stale);
  for (const Candidate& c : candidates_) {
    if (c.fate == Fate::resurrected) {
      bitmap_[c.record / 8] = static_cast<uint8_t>(bitmap_[c.record / 8] | 1 << (c.record % 8));
      resurrected_.push_back(c.record);
    } else if (c.fate == Fate::stale) {
      stale_.push_back(c.record);
    } else {
      undecided_.push_back(c.record);
    }
  }
  for (auto* list : {&resurrected_, &stale_, &undecided_}) std::sort(list->begin(), list->end());
}

bool AllocationPlan::parent_gone(uint64_t reference) {
  const uint64_t target = reference & reference_record_mask;
  if (target >= total_) return true;
  if (target < first_user_record) return false;
  return link_state(reference, true) == Link::gone;
}

}  // namespace ntfsmend
