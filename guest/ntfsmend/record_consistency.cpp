#include "guest/ntfsmend/record_consistency.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mft_scan_state.hpp"
#include "guest/ntfsmend/name_collation.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"

namespace ntfsmend {
namespace {

constexpr uint32_t list_entry_minimum = 26;
constexpr uint8_t namespace_dos = 2, namespace_win32_and_dos = 3;
constexpr uint32_t file_name_header = 66;

uint64_t mix(uint64_t h, uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  h *= 0xFF51AFD7ED558CCDull;
  return h ^ (h >> 33);
}

uint64_t units_key(uint64_t h, const uint8_t* units, uint32_t count, bool fold) {
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t c = get_u16(units + 2 * i);
    if (fold && c >= 'a' && c <= 'z') c = static_cast<uint16_t>(c - 32);
    h = mix(h, c);
  }
  return mix(h, count);
}

std::string printable_name(const uint8_t* value) {
  std::string text;
  for (uint32_t i = 0; i < value[64]; ++i) {
    const uint16_t ch = get_u16(value + file_name_header + 2 * i);
    text.push_back(ch < 0x20 || ch > 0x7E ? '?' : static_cast<char>(ch));
  }
  return text;
}

// Links a record into the folder its $FILE_NAME value names, at the place the name sorts to; only
// when the folder is the one the name means (same sequence) and has no entry of that name.
bool add_folder_entry(MftScan& scan, uint64_t n, uint16_t sequence, const std::vector<uint8_t>& value,
                      std::vector<uint16_t>* upcase) {
  const uint32_t rs = scan.volume.record_size;
  const uint64_t parent_reference = get_u64(value.data());
  const uint64_t parent = parent_reference & reference_record_mask;
  std::vector<uint8_t> folder(rs);
  if (read_mft_record(scan.device, scan.volume.boot, scan.runs, parent, rs, folder.data(), false) != 0 ||
      !(record_flags(folder.data()) & record_in_use) || !(record_flags(folder.data()) & record_is_directory) ||
      get_u16(folder.data() + 0x10) != parent_reference >> 48)
    return false;
  if (upcase->empty() && load_upcase(scan.device, scan.volume.boot, scan.runs, rs, upcase, false) != 0) return false;
  const auto length = static_cast<uint32_t>(value.size());
  if (find_index_entry(scan.device, scan.volume.boot, folder.data(), rs, value.data(), length, *upcase) != 0)
    return false;
  bool root_changed = false;
  if (insert_index_entry_in_order(scan.device, scan.options, scan.volume.boot, folder.data(), rs, value.data(), length,
                                  n, sequence, *upcase, &root_changed) != 0)
    return false;
  if (root_changed && write_mft_record(scan.device, scan.volume.boot, scan.runs, parent, rs, folder.data()) != 0) {
    count_damage(Damage::failed_entry_write);
    return false;
  }
  return true;
}

// (record, parent, name) of a $FILE_NAME value that holds its whole name; false when it does not.
bool name_key(uint64_t record, uint64_t parent, const uint8_t* value, uint32_t length, uint64_t* key) {
  if (length < file_name_header || file_name_header + 2u * value[64] > length) return false;
  *key = units_key(mix(mix(1, record), parent), value + file_name_header, value[64], false);
  return true;
}

uint64_t attribute_key(uint64_t owner, const uint8_t* attr) {
  return units_key(mix(mix(2, owner), attr_type(attr)), attr + attr_name_offset(attr), attr_name_length(attr), false);
}

void note_names(MftScan& scan, uint8_t* record, uint64_t n, uint64_t owner) {
  const uint32_t rs = scan.volume.record_size;
  AttributeWalk walk = attribute_walk_begin(record, rs);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) != attr_file_name || attr_is_non_resident(a)) continue;
    const uint8_t* value = resident_value(a);
    uint64_t key = 0;
    const uint64_t parent = get_u64(value) & reference_record_mask;
    if (!name_key(owner, parent, value, attr_value_length(a), &key)) continue;
    scan.consistency.names.add(key, owner);
    if (value[65] != namespace_dos && value[65] != namespace_win32_and_dos) continue;
    const uint64_t short_key = units_key(mix(3, parent), value + file_name_header, value[64], true);
    auto [it, fresh] = scan.consistency.short_names.emplace(short_key, owner);
    if (fresh || it->second == owner) continue;
    report_damage(Damage::shared_short_name, static_cast<unsigned long long>(it->second),
                  static_cast<unsigned long long>(n), static_cast<unsigned long long>(parent));
  }
}

// The attribute of a list entry (type, name, instance, first VCN) in this record.
bool record_holds_entry(uint8_t* record, uint32_t size, const uint8_t* e) {
  const uint8_t name_length = e[6], name_offset = e[7];
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == get_u32(e) && get_u16(a + 0x0E) == get_u16(e + 24) &&
        (attr_is_non_resident(a) ? attr_lowest_vcn(a) : 0) == get_u64(e + 8) && attr_name_length(a) == name_length &&
        std::memcmp(a + attr_name_offset(a), e + name_offset, 2u * name_length) == 0)
      return true;
  return false;
}

void wrong_list_entry(uint64_t base, uint64_t holder, uint32_t type, const char* why) {
  report_damage(Damage::list_entry_wrong_record, static_cast<unsigned long long>(base), type,
                static_cast<unsigned long long>(holder), why);
}

void note_attribute_list(MftScan& scan, uint8_t* record, uint64_t n) {
  const uint32_t rs = scan.volume.record_size;
  uint8_t* list = find_attribute(record, rs, attr_attribute_list, false, 0);
  if (!list) list = find_attribute(record, rs, attr_attribute_list, true, 0);
  if (!list) return;
  const auto nn = static_cast<unsigned long long>(n);
  if (record_base_reference(record) != 0) {
    // Only a base record has a list: one in an extension leads round in a circle.
    report_damage(Damage::list_in_extension, nn,
                  static_cast<unsigned long long>(record_base_reference(record) & reference_record_mask));
    return;
  }
  const bool non_resident = attr_is_non_resident(list);
  const uint64_t size = non_resident ? attr_data_size(list) : attr_value_length(list);
  if (size > max_attribute_list_size ||
      (non_resident && (size > attr_allocated_size(list) || size > attribute_mapped_bytes(scan.volume.boot, list)))) {
    report_damage(Damage::list_size, nn, static_cast<unsigned long long>(size));
    return;
  }
  std::vector<uint8_t> bytes(size);
  if (read_attribute_value(scan.device, scan.volume.boot, list, bytes.data(), size, scan.clusters, false) !=
      static_cast<int>(size)) {
    report_damage(Damage::list_unreadable, nn);
    return;
  }
  for (uint64_t at = 0; at < size;) {
    const uint8_t* e = bytes.data() + at;
    const uint16_t length = at + list_entry_minimum <= size ? get_u16(e + 4) : 0;
    if (length < list_entry_minimum || length > size - at) {
      report_damage(Damage::list_damaged, nn, static_cast<unsigned long long>(at));
      return;
    }
    at += length;
    const uint32_t type = get_u32(e);
    const uint64_t holder = get_u64(e + 16) & reference_record_mask;
    const uint16_t instance = get_u16(e + 24);
    const uint64_t lowest_vcn = get_u64(e + 8);
    if (e[7] + 2u * e[6] > length) {
      report_damage(Damage::list_damaged, nn, static_cast<unsigned long long>(at - length));
      return;
    }
    if (holder != n) {
      scan.consistency.foreign_entries.push_back({n, holder, type, instance, lowest_vcn, {e, e + length}});
      continue;
    }
    // The attribute with the entry's name too: an instance number alone may be another attribute's.
    if (!record_holds_entry(record, rs, e))
      scan.consistency.misplaced_entries.push_back({n, at - length, type, instance, lowest_vcn});
  }
}

// The one extension record of the base that holds the attribute of the entry at `at` and that no other
// entry of the list names already; 0 when none or more than one does.
uint64_t holder_of_entry(MftScan& scan, uint64_t base, const std::vector<uint8_t>& list, uint64_t at) {
  const uint32_t rs = scan.volume.record_size;
  const uint8_t* e = list.data() + at;
  if (e[7] + 2u * e[6] > get_u16(e + 4)) return 0;
  auto it = scan.consistency.extensions.find(base);
  if (it == scan.consistency.extensions.end()) return 0;
  std::vector<uint8_t> record(rs);
  uint64_t found = 0;
  for (uint64_t candidate : it->second) {
    if (read_mft_record(scan.device, scan.volume.boot, scan.runs, candidate, rs, record.data(), false) != 0 ||
        !(record_flags(record.data()) & record_in_use) ||
        (record_base_reference(record.data()) & reference_record_mask) != base ||
        !record_holds_entry(record.data(), rs, e))
      continue;
    if (found != 0) return 0;
    found = candidate;
  }
  for (uint64_t other = 0; found != 0 && other + list_entry_minimum <= list.size();) {
    const uint8_t* o = list.data() + other;
    if (other != at && (get_u64(o + 16) & reference_record_mask) == found && get_u32(o) == get_u32(e) &&
        get_u16(o + 24) == get_u16(e + 24))
      return 0;
    if (get_u16(o + 4) < list_entry_minimum) break;
    other += get_u16(o + 4);
  }
  return found;
}

// Points a list entry that names the base record at the extension record that holds its attribute;
// false when no single record does or the write fails (then the entry stays as it is).
bool mend_misplaced_entry(MftScan& scan, const RecordConsistency::MisplacedEntry& m) {
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs);
  if (read_mft_record(scan.device, scan.volume.boot, scan.runs, m.base, rs, record.data(), false) != 0) return false;
  uint8_t* list = find_attribute(record.data(), rs, attr_attribute_list, false, 0);
  if (!list) list = find_attribute(record.data(), rs, attr_attribute_list, true, 0);
  if (!list) return false;
  const bool non_resident = attr_is_non_resident(list);
  const uint64_t size = non_resident ? attr_data_size(list) : attr_value_length(list);
  if (size > max_attribute_list_size || m.at + list_entry_minimum > size) return false;
  std::vector<uint8_t> bytes(size);
  if (read_attribute_value(scan.device, scan.volume.boot, list, bytes.data(), size, scan.clusters, false) !=
      static_cast<int>(size))
    return false;
  const uint64_t holder = holder_of_entry(scan, m.base, bytes, m.at);
  if (holder == 0) return false;
  std::vector<uint8_t> holder_record(rs);
  if (read_mft_record(scan.device, scan.volume.boot, scan.runs, holder, rs, holder_record.data(), false) != 0)
    return false;
  uint8_t reference[8];
  put_u64(reference, uint64_t{get_u16(holder_record.data() + 0x10)} << 48 | holder);
  bool written = false;
  if (non_resident) {
    written = write_attribute_content_at(scan.device, scan.volume.boot, list, m.at + 16, reference, 8, scan.clusters,
                                         false) == 8;
  } else {
    std::memcpy(resident_value(list) + m.at + 16, reference, 8);
    written = write_mft_record(scan.device, scan.volume.boot, scan.runs, m.base, rs, record.data()) == 0;
  }
  if (!written) {
    report_damage(Damage::failed_list_write, static_cast<unsigned long long>(m.base));
    return false;
  }
  printf("[FIX] Record %llu: its attribute list now places attribute 0x%x in record %llu, which holds it\n",
         static_cast<unsigned long long>(m.base), m.type, static_cast<unsigned long long>(holder));
  return true;
}

}  // namespace

void note_record_consistency(MftScan& scan, uint8_t* record, uint64_t n) {
  const uint64_t base = record_base_reference(record) & reference_record_mask;
  if (base != 0) scan.consistency.extensions[base].push_back(n);
  std::vector<uint8_t>& sound = scan.consistency.sound_bases;
  if (base == 0 && n / 8 < sound.size()) sound[n / 8] = static_cast<uint8_t>(sound[n / 8] | 1 << (n % 8));
  note_names(scan, record, n, base != 0 ? base : n);
  note_attribute_list(scan, record, n);
}

void check_attribute_sizes(MftScan& scan, const uint8_t* attr, uint64_t n, uint64_t owner, uint64_t end_vcn) {
  const uint64_t cs = scan.volume.cluster_size;
  const uint64_t mapped = end_vcn > UINT64_MAX / cs ? UINT64_MAX : end_vcn * cs;
  RecordConsistency& c = scan.consistency;
  const uint64_t key = attribute_key(owner, attr);
  if (attr_lowest_vcn(attr) != 0) {
    uint64_t& furthest = c.vcns_mapped[key];
    if (end_vcn > furthest) furthest = end_vcn;
    c.later_pieces.emplace(key, RecordConsistency::LaterPiece{n, attr_type(attr)});
    c.vcns_in_pieces[key] += end_vcn - attr_lowest_vcn(attr);
    return;
  }
  const uint64_t allocated = attr_allocated_size(attr), data = attr_data_size(attr),
                 initialized = attr_initialized_size(attr);
  const auto nn = static_cast<unsigned long long>(n);
  if (data > allocated || initialized > data) {
    report_damage(Damage::size_beyond_allocation, nn, attr_type(attr), static_cast<unsigned long long>(data),
                  static_cast<unsigned long long>(initialized), static_cast<unsigned long long>(allocated));
    return;
  }
  if (allocated <= mapped) return;
  // The size lives in the first piece; the runs may go on in the file's other records (its attribute
  // list says where): judged once every record was read.
  RecordConsistency::Claim& claim = c.bytes_claimed[key];
  claim.bytes = allocated;
  claim.record = n;
  claim.type = attr_type(attr);
  uint64_t& furthest = c.vcns_mapped[key];
  if (end_vcn > furthest) furthest = end_vcn;
  c.vcns_in_pieces[key] += end_vcn;
}

void settle_record_consistency(MftScan& scan) {
  RecordConsistency& c = scan.consistency;
  const uint64_t cs = scan.volume.cluster_size;
  for (const auto& [key, claim] : c.bytes_claimed) {
    auto it = c.vcns_mapped.find(key);
    const uint64_t end_vcn = it == c.vcns_mapped.end() ? 0 : it->second;
    if (end_vcn <= UINT64_MAX / cs && claim.bytes <= end_vcn * cs) continue;
    report_damage(Damage::size_beyond_runs, static_cast<unsigned long long>(claim.record), claim.type,
                  static_cast<unsigned long long>(claim.bytes),
                  static_cast<unsigned long long>(end_vcn > UINT64_MAX / cs ? UINT64_MAX : end_vcn * cs));
  }
  // A later piece with no first piece that leads to it, or pieces with a gap or an overlap between them.
  for (const auto& [key, piece] : c.later_pieces) {
    auto mapped = c.vcns_mapped.find(key), summed = c.vcns_in_pieces.find(key);
    if (c.bytes_claimed.count(key) != 0 && mapped != c.vcns_mapped.end() && summed != c.vcns_in_pieces.end() &&
        mapped->second == summed->second)
      continue;
    report_damage(Damage::pieces_do_not_chain, static_cast<unsigned long long>(piece.record), piece.type);
  }
  const bool mending = scan.options.fix_mft && !scan.options.dry_run;
  for (const auto& m : c.misplaced_entries)
    if (!mending || !mend_misplaced_entry(scan, m)) wrong_list_entry(m.base, m.base, m.type, "which does not hold it");
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs);
  for (const auto& e : c.foreign_entries) {
    if (e.holder >= scan.total_records ||
        read_mft_record(scan.device, scan.volume.boot, scan.runs, e.holder, rs, record.data(), false) != 0 ||
        !(record_flags(record.data()) & record_in_use)) {
      wrong_list_entry(e.base, e.holder, e.type, "which is not in use");
      continue;
    }
    if ((record_base_reference(record.data()) & reference_record_mask) != e.base) {
      wrong_list_entry(e.base, e.holder, e.type, "which belongs to another file");
      continue;
    }
    if (!record_holds_entry(record.data(), rs, e.entry.data()))
      wrong_list_entry(e.base, e.holder, e.type, "which does not hold it");
  }
}

namespace {

// Whether an entry of folder dir that leads to record n under `key` (a $FILE_NAME value of key_length
// bytes) is proven a stray: n carries no name in dir that differs from the key only in case, and
// every name n carries, in any folder, is itself led to by an entry of that folder, so n stays
// reachable without it. Otherwise the entry and the record's own name dispute each other (a damaged
// parent, case or name on either side) and neither proves which is sound.
bool entry_proven_stray(MftScan& scan, uint64_t n, uint64_t dir, const uint8_t* key, uint16_t key_length) {
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs), folder(rs);
  if (read_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data(), false) != 0) return false;
  RecordConsistency& c = scan.consistency;
  if (c.upcase.empty() && load_upcase(scan.device, scan.volume.boot, scan.runs, rs, &c.upcase, false) != 0) return false;
  if (key_length < file_name_header || file_name_header + 2u * key[64] > key_length) return false;
  const auto* key_name = reinterpret_cast<const uint16_t*>(key + file_name_header);
  int names = 0;
  for (HeldRecord& held : records_of_file(scan.device, scan.volume, scan.runs, n, record.data())) {
    AttributeWalk walk = attribute_walk_begin(held.bytes.data(), rs);
    while (uint8_t* a = next_attribute(walk)) {
      if (attr_type(a) != attr_file_name || attr_is_non_resident(a)) continue;
      const uint8_t* v = resident_value(a);
      const uint32_t length = attr_value_length(a);
      uint64_t name = 0;
      if (!name_key(n, get_u64(v) & reference_record_mask, v, length, &name)) return false;
      const uint64_t parent = get_u64(v) & reference_record_mask;
      if (parent == dir && collate_file_names(reinterpret_cast<const uint16_t*>(v + file_name_header), v[64], key_name,
                                              key[64], c.upcase) == 0)
        return false;
      if (read_mft_record(scan.device, scan.volume.boot, scan.runs, parent, rs, folder.data(), false) != 0) return false;
      std::vector<HeldRecord> folder_held = records_of_file(scan.device, scan.volume, scan.runs, parent, folder.data());
      uint8_t* root = find_i30_in_records(folder_held, rs, attr_index_root, false);
      const uint8_t* allocation = find_i30_in_records(folder_held, rs, attr_index_allocation, true);
      if (!root || find_index_entry_in(scan.device, scan.volume.boot, root, allocation, v, length, c.upcase) != n)
        return false;
      ++names;
    }
  }
  return names > 0;
}

}  // namespace

bool index_entry_matches_record(MftScan& scan, uint64_t dir, const uint8_t* entry, uint16_t key_length, bool judge,
                                bool* removable, Damage* found) {
  *removable = false;
  const uint64_t target = get_u64(entry) & reference_record_mask;
  const uint8_t* key = entry + index_entry_header_size;
  uint64_t name = 0;
  if (!name_key(target, dir, key, key_length, &name)) return true;  // not a whole name: nothing to compare
  // The root's own entry "." is the one that may lead to its folder: the root carries that name there.
  if (uint64_t* owner = scan.consistency.names.find(name)) {
    *owner |= RecordConsistency::name_is_linked;
    return true;
  }
  if (!judge) return true;
  const std::string text = printable_name(key);
  const auto dd = static_cast<unsigned long long>(dir);
  const std::vector<uint8_t>& sound = scan.consistency.sound_bases;
  *removable = target == dir || (target / 8 < sound.size() && (sound[target / 8] >> (target % 8) & 1));
  if (target == dir) {
    *found = Damage::entry_leads_to_its_folder;
    report_damage(*found, dd, text.c_str());
    return false;
  }
  if (*removable && !entry_proven_stray(scan, target, dir, key, key_length)) {
    *removable = false;
    scan.consistency.disputed.insert(mix(mix(4, target), dir));
    scan.consistency.disputed.insert(mix(5, target));  // its names elsewhere are not linked on its word either
    *found = Damage::entry_name_disputed;
    report_damage(*found, dd, text.c_str(), static_cast<unsigned long long>(target));
    return false;
  }
  *found = Damage::entry_without_name;
  report_damage(*found, dd, text.c_str(), static_cast<unsigned long long>(target));
  return false;
}

void settle_unlinked_names(MftScan& scan) {
  RecordConsistency& c = scan.consistency;
  const RepairOptions& o = scan.options;
  const bool mending = (o.rebuild_index || o.aggressive) && o.fix_mft && !o.dry_run && !scan.damaged;
  std::vector<std::pair<uint64_t, uint64_t>> unlinked;  // (record, name key)
  c.names.for_each([&](uint64_t key, uint64_t owner) {
    if (!(owner & RecordConsistency::name_is_linked) && scan.mft_bit(owner)) unlinked.emplace_back(owner, key);
  });
  if (unlinked.empty()) return;
  std::sort(unlinked.begin(), unlinked.end());
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs);
  std::vector<uint16_t>& upcase = c.upcase;
  for (const auto& [n, key] : unlinked) {
    if (read_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data(), false) != 0) continue;
    std::vector<uint8_t> value;
    for (HeldRecord& held : records_of_file(scan.device, scan.volume, scan.runs, n, record.data())) {
      AttributeWalk walk = attribute_walk_begin(held.bytes.data(), rs);
      while (uint8_t* a = next_attribute(walk)) {
        if (attr_type(a) != attr_file_name || attr_is_non_resident(a)) continue;
        const uint8_t* v = resident_value(a);
        uint64_t k = 0;
        if (name_key(n, get_u64(v) & reference_record_mask, v, attr_value_length(a), &k) && k == key && value.empty())
          value.assign(v, v + attr_value_length(a));
      }
    }
    // A short name alone without its entry leaves the file reachable under its long name (orphan
    // recovery links only that one): not judged.
    if (value.empty() || value[65] == namespace_dos) continue;
    const uint64_t parent = get_u64(value.data()) & reference_record_mask;
    // A folder whose index could not be read whole reports its own damage; its names are not judged.
    if (c.whole_folders.count(parent) == 0) continue;
    const std::string text = printable_name(value.data());
    const auto nn = static_cast<unsigned long long>(n), pp = static_cast<unsigned long long>(parent);
    // An entry of the folder leads here under another name: which of the two is sound is not known.
    const bool disputed = c.disputed.count(mix(mix(4, n), parent)) != 0 || c.disputed.count(mix(5, n)) != 0;
    if (mending && !disputed && add_folder_entry(scan, n, get_u16(record.data() + 0x10), value, &upcase)) {
      printf("[FIX] Folder %llu: entry \"%s\" added for record %llu, which carries that name there\n", pp,
             text.c_str(), nn);
      continue;
    }
    report_damage(Damage::name_without_entry, nn, text.c_str(), pp);
  }
}

}  // namespace ntfsmend
