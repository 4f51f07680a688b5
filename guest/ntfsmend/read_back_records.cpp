// Every in-use record as a driver reads it: its header, its attributes one by one up to the end
// marker, their flags and sizes against their runs, and its attribute list's entries against the
// records they name.
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/read_back_state.hpp"

namespace ntfsmend {
namespace {

// Reads back a volume's $MFT in passes over one shared ReadBack and reports what does not agree as
// fault lines. The first pass takes each record the bitmap marks, walks its attribute chain and
// leaves a RecordReading for it. The second moves the names found in extension records to their
// bases. The last checks attribute lists in both directions, entry to attribute and attribute to
// entry. It must come last, since a list may name a record with a higher number than its own, and
// its checks look up the in-use flag and sequence stored by the first pass.
constexpr uint16_t attr_flag_compressed = 0x0001;
constexpr uint16_t attr_flag_encrypted = 0x4000;
constexpr uint32_t file_attribute_encrypted = 0x4000;
constexpr uint32_t attr_logged_utility_stream = 0x100;
constexpr uint32_t attr_reparse_point = 0xC0;
constexpr uint32_t file_attribute_reparse_point = 0x400;
constexpr uint32_t list_entry_min = 0x1A;

// The longest result is "0x", sixteen digits and the closing null, 19 bytes, so 24 hold any value.
std::string hex_text(uint64_t v) {
  char text[24];
  snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(v));
  return text;
}

// Types go in steps of 0x10: 0x30 and 0x100 pass, 0x35 and 0x110 do not. The end marker fails here
// too, so the attribute walk tests for it first.
bool known_type(uint32_t type) { return type >= 0x10 && type <= 0x100 && type % 0x10 == 0; }

// Attributes that are always resident, and the one that never is.
bool must_be_resident(uint32_t type) {
  return type == attr_standard_information || type == attr_file_name || type == 0x40 || type == 0x60 ||
         type == attr_volume_information || type == attr_index_root;
}

// A non-resident attribute's run list: clusters inside the volume, as many as its VCNs.
void read_runs(const uint8_t* a, uint32_t length, uint64_t clusters, const std::string& where,
               std::vector<std::string>* why) {
  // The highest VCN is inclusive. An empty attribute stores it as all ones, so highest + 1 wraps
  // to 0 and agrees with a lowest VCN of 0 and no runs.
  const uint64_t lowest = attr_lowest_vcn(a), highest = attr_highest_vcn(a);
  uint32_t at = attr_mapping_pairs_offset(a);
  // The cluster position is kept across calls because each mapping pair stores its start as a
  // difference from the run before.
  int64_t lcn = 0, run = 0;
  bool sparse = false;
  uint64_t vcns = 0;
  int used = 0, count = 0;
  while (at < length && (used = decode_mapping_pair(a + at, length - at, &lcn, &run, &sparse)) > 0) {
    if (++count > max_runs_per_list) break;
    // The sign is tested before the cast, which would turn a negative position into a huge one.
    // With 1000 clusters, a run of 10 at 990 ends at 1000 and passes, a run of 11 does not. A
    // sparse run has no place on the volume, so it skips this test but still counts towards the
    // VCNs.
    if (!sparse && (lcn < 0 || static_cast<uint64_t>(lcn) + static_cast<uint64_t>(run) > clusters)) {
      why->push_back(where + " has a run outside the volume");
      return;
    }
    vcns += static_cast<uint64_t>(run);
    at += static_cast<uint32_t>(used);
  }
  // Only a decode result of 0 inside the attribute is a proper end. A negative result, too many
  // runs, or pairs that reach the attribute's end without a terminator all arrive here.
  if (used != 0 || at >= length) {
    why->push_back(where + "'s run list does not end");
    return;
  }
  // VCNs 16 to 31 need 16 clusters in the runs. The first test keeps the subtraction from wrapping
  // when the highest VCN lies below the lowest.
  if (highest + 1 < lowest || vcns != highest + 1 - lowest)
    why->push_back(where + " maps " + str(vcns) + " clusters for VCNs " + str(lowest) + " to " +
                   std::to_string(static_cast<int64_t>(highest)));
}

// Expects a length already checked by the caller to be at least 0x18 and inside the record. Most
// faults are added and reading goes on, so one attribute can give several lines; it returns early
// where later fields would lie outside the attribute. single_piece says that the record has no
// attribute list, so the runs here must be the whole of the attribute.
void read_attribute(const uint8_t* a, uint32_t length, const uint8_t* record, uint32_t rs, uint32_t cluster_size,
                    uint64_t clusters, bool single_piece, const std::string& where, std::vector<std::string>* why) {
  const uint32_t type = attr_type(a);
  const uint16_t flags = attr_flags(a);
  if (a[8] > 1) why->push_back(where + " is neither resident nor non-resident");
  // Names are counted in two-byte units: four units at offset 0x40 end at 0x48.
  if (attr_name_length(a) != 0 && attr_name_offset(a) + 2u * attr_name_length(a) > length)
    why->push_back(where + "'s name lies past its end");
  // A folder of a compressed folder carries the compressed flag on its index too.
  const bool flag_allowed = type == attr_data || (flags == attr_flag_compressed && (type == attr_index_root || type == attr_index_allocation));
  if ((flags & ~(attr_flag_compressed | attr_flag_encrypted | attr_flag_sparse)) != 0 || (flags != 0 && !flag_allowed))
    why->push_back(where + " has flags " + hex_text(flags) + " that no such attribute has");
  if (flags & attr_flag_encrypted) {
    // An encrypted stream belongs to a file that says it is encrypted and carries its key stream.
    uint8_t* rec = const_cast<uint8_t*>(record);
    // The file attributes are four bytes at 0x20 of the value, so it must reach 0x24 before they
    // are read. A missing or shorter value counts as not encrypted.
    const uint8_t* info = find_attribute(rec, rs, attr_standard_information, false, 0);
    bool file_encrypted = info && attr_value_length(info) >= 0x24 &&
                          (get_u32(resident_value(const_cast<uint8_t*>(info)) + 0x20) & file_attribute_encrypted);
    const bool key_stream = find_attribute(rec, rs, attr_logged_utility_stream, false, 4) ||
                            find_attribute(rec, rs, attr_logged_utility_stream, true, 4);
    if (record_base_reference(record) == 0 && (!file_encrypted || !key_stream))
      why->push_back(where + " is flagged encrypted in a file that is not");
  }
  if (!attr_is_non_resident(a)) {
    // The sum is made in 64 bits: 0x18 plus a damaged length of 0xFFFFFFFF would wrap to 0x17 in
    // 32 bits and pass. Every read of the value below depends on this test.
    if (length < 0x18 || attr_value_offset(a) < 0x18 || attr_value_offset(a) + uint64_t{attr_value_length(a)} > length) {
      why->push_back(where + "'s value lies past its end");
      return;
    }
    if (type == attr_index_allocation) why->push_back(where + " is resident");
    if (type == attr_file_name) {
      const uint8_t* value = a + attr_value_offset(a);
      // A name of 5 units needs 0x42 + 10 = 0x4C bytes. The minimum is tested first so that the
      // unit count at 0x40 is only read when the value holds it.
      if (attr_value_length(a) < 0x42 || 0x42u + 2u * value[0x40] > attr_value_length(a))
        why->push_back(where + " holds a name longer than its value");
    }
    if (type == attr_standard_information && attr_value_length(a) < 0x30) why->push_back(where + " is too short");
    // A driver follows what the file's attributes promise: a reparse point's data, an encrypted file's key.
    if (type == attr_standard_information && attr_value_length(a) >= 0x24 && record_base_reference(record) == 0) {
      const uint32_t file_attributes = get_u32(a + attr_value_offset(a) + 0x20);
      uint8_t* rec = const_cast<uint8_t*>(record);
      // With an attribute list, the reparse point or key stream may sit in an extension record, so
      // its absence from this one proves nothing.
      const bool has_list = find_attribute(rec, rs, attr_attribute_list, false, 0) || find_attribute(rec, rs, attr_attribute_list, true, 0);
      const bool reparse = find_attribute(rec, rs, attr_reparse_point, false, 0) || find_attribute(rec, rs, attr_reparse_point, true, 0);
      const bool key_stream = find_attribute(rec, rs, attr_logged_utility_stream, false, 4) ||
                              find_attribute(rec, rs, attr_logged_utility_stream, true, 4);
      if (!has_list && (file_attributes & file_attribute_reparse_point) && !reparse)
        why->push_back(where + " calls the file a reparse point, and it holds none");
      if (!has_list && (file_attributes & file_attribute_encrypted) && !key_stream)
        why->push_back(where + " calls the file encrypted, and it holds no key");
    }
    return;
  }
  if (must_be_resident(type)) why->push_back(where + " is non-resident");
  // Compressed and sparse attributes carry one more 8-byte size in the header, which moves the
  // earliest place for a name or run list from 0x40 to 0x48.
  const bool packed = flags & (attr_flag_compressed | attr_flag_sparse);
  const uint32_t header = packed ? 0x48 : 0x40;
  if (length < header || attr_mapping_pairs_offset(a) < header || attr_mapping_pairs_offset(a) >= length) {
    why->push_back(where + "'s header is cut short");
    return;
  }
  if ((flags & attr_flag_compressed) && (a[0x22] == 0 || cluster_size > 4096))
    why->push_back(where + " is flagged compressed without a compression unit");
  read_runs(a, length, clusters, where, why);
  // The sizes are kept in the piece that starts at VCN 0; later pieces have none to check.
  if (attr_lowest_vcn(a) != 0) return;
  const uint64_t allocated = attr_allocated_size(a);
  // With 4096-byte clusters, 5000 bytes of data fit an allocation of 8192, and a highest VCN of 1
  // maps just that. The exact comparison is left out when other records may hold more runs, and
  // for compressed or sparse attributes.
  if (allocated % cluster_size != 0 || attr_data_size(a) > allocated || attr_initialized_size(a) > allocated)
    why->push_back(where + "'s sizes do not fit its allocation");
  else if (single_piece && !packed && allocated != (attr_highest_vcn(a) + 1) * cluster_size)
    why->push_back(where + "'s allocated size is not what its runs map");
}

}  // namespace

bool record_attributes_read_back(const uint8_t* record, uint32_t rs, uint64_t n, uint32_t cs, uint64_t clusters,
                                 std::vector<std::string>* why) {
  // The result compares the count of faults with this one, so lines that the caller already had in
  // why do not make the record fail.
  const size_t before = why->size();
  const std::string rec = "record " + str(n);
  const uint32_t used = record_bytes_in_use(record);
  const uint32_t first = get_u16(record + 0x14);
  // Everything after this steps by these offsets, so a header that fails ends the reading. A used
  // size within the record size keeps the walk inside the buffer.
  if (get_u32(record + 0x1C) != rs || used > rs || used < 0x30 || first < 0x30 || first % 8 != 0 || first >= used) {
    why->push_back(rec + "'s header does not fit the record");
    return false;
  }
  // The record's own number has a field at 0x2C only in the layout whose fix-up array starts at
  // 0x30 or later. The field is 32 bits wide, so n is cut to match.
  if (record_usa_offset(record) >= 0x30 && get_u32(record + 0x2C) != static_cast<uint32_t>(n))
    why->push_back(rec + " carries the number " + str(get_u32(record + 0x2C)));
  // Looked up before the main walk, because each attribute read there needs to know whether its
  // runs may go on in another record.
  bool has_list = false;
  for (uint32_t at = first; at + 8 <= used && get_u32(record + at) != attr_end && get_u32(record + at + 4) >= 8;
       at += get_u32(record + at + 4))
    has_list = has_list || get_u32(record + at) == attr_attribute_list;
  uint32_t at = first, last_type = 0;
  int count = 0;
  bool ended = false;
  while (at + 8 <= used && ++count < max_attributes_per_record) {
    const uint8_t* a = record + at;
    const uint32_t type = attr_type(a);
    if (type == attr_end) {
      ended = true;
      // The end marker takes 8 bytes: one at 0x158 goes with a used size of 0x160.
      if (at + 8 != used) why->push_back(rec + " ends at byte " + str(at) + ", its header says " + str(used));
      break;
    }
    const uint32_t length = attr_length(a);
    const std::string where = rec + "'s attribute " + hex_text(type) + " at byte " + str(at);
    if (!known_type(type)) {
      why->push_back(where + " has no known type");
      break;
    }
    if (type < last_type) why->push_back(where + " is out of order");
    // The loop condition keeps the subtraction from wrapping, and the 8 bytes leave room for the
    // end marker. At 0x38 in a record using 0x160 bytes, the longest attribute is 0x120, which
    // puts the marker at 0x158.
    if (length < 0x18 || length % 8 != 0 || length > used - at - 8) {
      why->push_back(where + " has the length " + str(length));
      break;
    }
    read_attribute(a, length, record, rs, cs, clusters, !has_list, where, why);
    last_type = type;
    at += length;
  }
  // A walk broken off above has already given its reason, so the missing marker is told only when
  // nothing else was.
  if (!ended && why->size() == before) why->push_back(rec + " has no end marker");
  return why->size() == before;
}

namespace {

struct ListEntry {
  uint32_t type;
  std::u16string name;
  uint64_t lowest_vcn;
  uint64_t reference;
  uint16_t id;
};

bool same_name(const uint8_t* a, const std::u16string& name) {
  // Equal lengths come first, since the comparison reads as many bytes as the entry's name has. It
  // compares raw units, so case matters.
  if (attr_name_length(a) != name.size()) return false;
  return name.empty() || std::memcmp(a + attr_name_offset(a), name.data(), 2 * name.size()) == 0;
}

// The attribute an entry names, in a fixed-up record.
bool holds_attribute(uint8_t* record, uint32_t rs, const ListEntry& e) {
  AttributeWalk walk = attribute_walk_begin(record, rs);
  // A resident attribute has no VCNs and counts as starting at 0, the value its list entry must
  // carry.
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == e.type && get_u16(a + 0x0E) == e.id && same_name(a, e.name) &&
        (attr_is_non_resident(a) ? attr_lowest_vcn(a) : 0) == e.lowest_vcn)
      return true;
  return false;
}

// The entries of base record n's attribute list, each resolving to a record of the same sequence
// number that hangs from n and holds that attribute; every attribute of the base is listed.
void read_attribute_list(ReadBack& rb, uint64_t n, std::vector<uint8_t>& base, const std::vector<uint64_t>& extensions) {
  const uint32_t rs = rb.volume.record_size;
  const std::string rec = "record " + str(n);
  uint8_t* list = find_attribute(base.data(), rs, attr_attribute_list, false, 0);
  if (!list) list = find_attribute(base.data(), rs, attr_attribute_list, true, 0);
  if (!list) return;
  const uint64_t size = attr_is_non_resident(list) ? attr_data_size(list) : attr_value_length(list);
  // Tested before the buffer is allocated, so a damaged size cannot ask for a huge one.
  if (size > max_attribute_list_size) {
    rb.fault(rec + "'s attribute list is " + str(size) + " bytes long");
    return;
  }
  std::vector<uint8_t> bytes(size);
  const int got = attr_is_non_resident(list)
                      ? read_attribute_content(rb.device, rb.volume.boot, list, bytes.data(), size, rb.volume.clusters, false)
                      : read_attribute_value(rb.device, rb.volume.boot, list, bytes.data(), size, rb.volume.clusters, false);
  if (got != static_cast<int>(size)) {
    rb.fault(rec + "'s attribute list cannot be read");
    return;
  }
  std::vector<ListEntry> entries;
  uint32_t last_type = 0;
  for (uint64_t at = 0; at < size;) {
    const uint8_t* e = bytes.data() + at;
    // The remaining bytes are tested first, so the fields read next lie inside the list. The
    // minimum length also makes each step move forward; as a multiple of 8, the shortest entry is
    // 0x20. A name of 4 units at 0x1A ends at 0x22 and so needs an entry of 0x28. After a bad
    // entry the next cannot be found, so the whole check stops.
    if (size - at < list_entry_min || get_u16(e + 4) < list_entry_min || get_u16(e + 4) % 8 != 0 ||
        get_u16(e + 4) > size - at || e[7] + 2u * e[6] > get_u16(e + 4)) {
      rb.fault(rec + "'s attribute list entry at byte " + str(at) + " does not read");
      return;
    }
    ListEntry entry{get_u32(e), std::u16string(e[6], u'\0'), get_u64(e + 8), get_u64(e + 0x10), get_u16(e + 0x18)};
    // Copied as bytes because the name's offset in the entry need not be even.
    if (e[6] != 0) std::memcpy(entry.name.data(), e + e[7], 2u * e[6]);
    if (!known_type(entry.type) || entry.type < last_type)
      rb.fault(rec + "'s attribute list entry at byte " + str(at) + " names type " + hex_text(entry.type) + " out of order");
    last_type = entry.type;
    entries.push_back(std::move(entry));
    at += get_u16(e + 4);
  }
  const uint16_t base_sequence = rb.record[n].sequence;
  std::vector<uint8_t> other;
  for (const ListEntry& e : entries) {
    // The low 48 bits are the record number and the high 16 its sequence: 0x0003000000000040 is
    // record 0x40 with sequence 3.
    const uint64_t target = e.reference & reference_record_mask;
    const uint16_t sequence = static_cast<uint16_t>(e.reference >> 48);
    const std::string where = rec + "'s list entry for " + hex_text(e.type) + " in record " + str(target);
    if (target == n) {
      if (sequence != base_sequence || !holds_attribute(base.data(), rs, e))
        rb.fault(where + " does not lead to that attribute");
      continue;
    }
    // The range test must come first, as the number indexes rb.record. The read then refills the
    // shared buffer that the checks below use; they stop at the first that fails, so an entry
    // gives at most one fault.
    if (target >= rb.records || !rb.record[target].in_use || !rb.read_record(target, &other)) {
      rb.fault(where + ": that record is not in use");
      continue;
    }
    if (sequence != rb.record[target].sequence)
      rb.fault(where + " has sequence " + str(sequence) + ", the record " + str(rb.record[target].sequence));
    else if ((record_base_reference(other.data()) & reference_record_mask) != n ||
             static_cast<uint16_t>(record_base_reference(other.data()) >> 48) != base_sequence)
      rb.fault(where + ": that record hangs from another base");
    else if (!holds_attribute(other.data(), rs, e))
      rb.fault(where + " does not lead to that attribute");
  }
  // Every attribute of the base and of its extension records is one that the list leads to: a driver
  // finds the file's attributes only through it.
  auto all_listed = [&](uint64_t holder, std::vector<uint8_t>& held) {
    // The reverse check compares holder, type and id only; name, sequence and first VCN were
    // judged from the entry's side above. The list does not list itself.
    AttributeWalk walk = attribute_walk_begin(held.data(), rs);
    while (uint8_t* a = next_attribute(walk)) {
      if (attr_type(a) == attr_attribute_list) continue;
      bool listed = false;
      for (const ListEntry& e : entries)
        listed = listed || ((e.reference & reference_record_mask) == holder && e.type == attr_type(a) && e.id == get_u16(a + 0x0E));
      if (!listed)
        rb.fault(rec + "'s attribute " + hex_text(attr_type(a)) + " in record " + str(holder) + " is missing from its attribute list");
    }
  };
  all_listed(n, base);
  // These come from the records' own base references, so an extension that the list never mentions
  // is examined too.
  for (uint64_t extension : extensions)
    if (rb.read_record(extension, &other)) all_listed(extension, other);
}

void gather_names(uint8_t* record, uint32_t rs, RecordReading& into) {
  AttributeWalk walk = attribute_walk_begin(record, rs);
  while (uint8_t* a = next_attribute(walk)) {
    // Values too short for their name are passed over without a fault here; read_attribute makes
    // the same test and reports it.
    if (attr_type(a) != attr_file_name || attr_is_non_resident(a) || attr_value_length(a) < 0x42) continue;
    const uint8_t* v = resident_value(a);
    if (0x42u + 2u * v[0x40] > attr_value_length(a)) continue;
    CarriedName name{get_u64(v), v[0x41], std::u16string(v[0x40], u'\0')};
    if (v[0x40] != 0) std::memcpy(name.name.data(), v + 0x42, 2u * v[0x40]);
    into.names.push_back(std::move(name));
  }
}

}  // namespace

void read_back_records(ReadBack& rb) {
  const uint32_t rs = rb.volume.record_size;
  // Sized for all records and cleared first, so later passes can index any number below
  // rb.records, and a record that was skipped reads as not in use.
  rb.record.assign(rb.records, RecordReading{});
  std::vector<uint8_t> buffer(rs);
  std::vector<uint64_t> with_list;
  for (uint64_t n = 0; n < rb.records; ++n) {
    // Record 19 is bit 3 of byte 2.
    if (!(rb.mft_bitmap[n / 8] >> (n % 8) & 1)) continue;
    RecordReading& r = rb.record[n];
    if (!rb.read_record(n, &buffer)) {
      // The reserved records may lie empty; any other in-use record must read.
      if (n < 12 || n >= 16) rb.fault("record " + str(n) + " is in use and does not read (fix-ups or signature)");
      continue;
    }
    // A record marked in the bitmap but not flagged in use gives no fault here. It stays not in
    // use, so a list entry or extension that points to it is reported later.
    if (!(record_flags(buffer.data()) & record_in_use)) continue;
    r.in_use = true;
    r.sequence = get_u16(buffer.data() + 0x10);
    r.directory = record_flags(buffer.data()) & record_is_directory;
    r.base = record_base_reference(buffer.data());
    std::vector<std::string> why;
    // A record with faults is still searched for its list and names, so that later checks have
    // what could be read.
    r.readable = record_attributes_read_back(buffer.data(), rs, n, rb.volume.cluster_size, rb.volume.clusters, &why);
    for (const std::string& w : why) rb.fault(w);
    r.has_list = find_attribute(buffer.data(), rs, attr_attribute_list, false, 0) ||
                 find_attribute(buffer.data(), rs, attr_attribute_list, true, 0);
    if (r.base == 0 && r.has_list) with_list.push_back(n);
    gather_names(buffer.data(), rs, r);
  }
  // Names carried by extension records belong to their base.
  for (uint64_t n = 0; n < rb.records; ++n) {
    RecordReading& r = rb.record[n];
    if (!r.in_use || r.base == 0) continue;
    const uint64_t base = r.base & reference_record_mask;
    // The base must be in use, be a base itself and still have the sequence that the reference
    // gives; a reused record fails on the last.
    if (base >= rb.records || !rb.record[base].in_use || rb.record[base].base != 0 ||
        rb.record[base].sequence != static_cast<uint16_t>(r.base >> 48)) {
      rb.fault("extension record " + str(n) + " hangs from record " + str(base) + ", which is not its base");
    } else {
      for (CarriedName& name : r.names) rb.record[base].names.push_back(std::move(name));
    }
    // Cleared in either case, so after this pass only base records hold names.
    r.names.clear();
  }
  std::unordered_map<uint64_t, std::vector<uint64_t>> extensions;
  // Grouped by record number alone, so an extension whose sequence did not match above is still
  // included.
  for (uint64_t n = 0; n < rb.records; ++n)
    if (rb.record[n].in_use && rb.record[n].base != 0) extensions[rb.record[n].base & reference_record_mask].push_back(n);
  // The buffer was reused for every record, so the base is read again. A base without extensions
  // gets an empty group.
  for (uint64_t n : with_list)
    if (rb.read_record(n, &buffer)) read_attribute_list(rb, n, buffer, extensions[n]);
}

}  // namespace ntfsmend
