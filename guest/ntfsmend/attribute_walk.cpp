/*
 * Steps through the attributes of an MFT record held in memory and finds one by type, form and
 * name, without leaving the used part of the record. A walk starts from a checked record header,
 * and each attribute has its length, name and value or run list offset checked before it is handed
 * out, so the finders can read those fields directly. Each finder starts a fresh walk and returns
 * a pointer into the caller's buffer, valid only as long as that buffer. Damage ends a walk early,
 * which a finder's caller sees as a missing attribute; the process-wide count is the trace it
 * leaves.
 */
#include "guest/ntfsmend/attribute_walk.hpp"

#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

unsigned long malformed_walks = 0;

// Moving next to end makes every later next_attribute call on this walk return nullptr; the flag
// test keeps one walk from being counted twice.
void mark_malformed(AttributeWalk& walk) {
  if (!walk.malformed) ++malformed_walks;
  walk.malformed = true;
  walk.next = walk.end;
}

// Name of an attribute as UTF-16 units; the walk has checked it lies inside the attribute.
const uint8_t* attr_name(const uint8_t* a) { return a + attr_name_offset(a); }

}  // namespace

unsigned long malformed_attribute_count() { return malformed_walks; }

AttributeWalk attribute_walk_begin(uint8_t* record, uint32_t size) {
  AttributeWalk walk;
  walk.record = record;
  if (size >= 48) {
    uint32_t in_use = record_bytes_in_use(record);
    uint32_t first = get_u16(record + 0x14);
    // The first attribute must start on an 8-byte boundary behind the 48-byte header, and at least
    // the 4-byte end marker must fit after it: first = 56 needs in_use of 60 or more.
    if (in_use <= size && first % 8 == 0 && first >= 48 && in_use >= first + 4) {
      walk.next = first;
      walk.end = in_use;
      return walk;
    }
  }
  mark_malformed(walk);
  return walk;
}

uint8_t* next_attribute(AttributeWalk& walk) {
  if (walk.record == nullptr || walk.next >= walk.end) return nullptr;
  uint32_t left = walk.end - walk.next;
  uint8_t* a = walk.record + walk.next;
  // Tested before the minimum length, because the end marker may be the last 4 bytes in use, with
  // no full attribute header behind it.
  if (left >= 4 && get_u32(a) == attr_end) {
    walk.next = walk.end;
    return nullptr;
  }
  if (left <= 23) {
    mark_malformed(walk);
    return nullptr;
  }
  uint32_t length = attr_length(a);
  // A length of 0 would keep the walk on the same attribute, and one above left would lead past
  // the used bytes.
  if (length <= 23 || length % 8 != 0 || length > left || walk.returned >= max_attributes_per_record) {
    mark_malformed(walk);
    return nullptr;
  }
  if (static_cast<uint32_t>(attr_name_offset(a)) + 2u * attr_name_length(a) > length) {
    mark_malformed(walk);
    return nullptr;
  }
  if (attr_is_non_resident(a)) {
    // The non-resident header is 64 bytes: its fields are read only once the length holds them.
    if (length < 64 || attr_mapping_pairs_offset(a) < 64 || attr_mapping_pairs_offset(a) >= length) {
      mark_malformed(walk);
      return nullptr;
    }
  } else {
    uint16_t value_offset = attr_value_offset(a);
    // The sum is made in 64 bits: a value length near 2^32 would wrap in 32 bits and pass as
    // small.
    if (value_offset < 24 || static_cast<uint64_t>(value_offset) + attr_value_length(a) > length) {
      mark_malformed(walk);
      return nullptr;
    }
  }
  // The step is taken before the caller gets the attribute, so a caller that edits its length does
  // not shift the walk.
  walk.next += length;
  ++walk.returned;
  return a;
}

uint8_t* find_attribute(uint8_t* record, uint32_t size, uint32_t type, bool non_resident, uint8_t name_length) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk))
    if (attr_type(a) == type && attr_is_non_resident(a) == non_resident && attr_name_length(a) == name_length)
      return a;
  return nullptr;
}

uint8_t* find_i30_attribute(uint8_t* record, uint32_t size, uint32_t type, bool non_resident) {
  static const uint16_t i30[4] = {'$', 'I', '3', '0'};
  return find_attribute_by_name(record, size, type, i30, 4, non_resident);
}

uint8_t* find_named_data_stream(uint8_t* record, uint32_t size, const char* name, uint8_t name_length) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) != attr_data || attr_name_length(a) != name_length) continue;
    const uint8_t* n = attr_name(a);
    bool same = true;
    for (uint8_t i = 0; i < name_length && same; ++i) {
      uint16_t unit = get_u16(n + 2 * i);
      auto want = static_cast<uint16_t>(static_cast<unsigned char>(name[i]));
      // Flipping bit 0x20 switches the case of an ASCII letter, so 'J' (0x4A) also matches 'j'
      // (0x6A).
      same = unit == want || unit == (want ^ 0x20);
    }
    if (same) return a;
  }
  return nullptr;
}

uint8_t* find_attribute_by_name(uint8_t* record, uint32_t size, uint32_t type, const uint16_t* name,
                                uint8_t name_length, bool non_resident) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) != type || attr_is_non_resident(a) != non_resident || attr_name_length(a) != name_length)
      continue;
    const uint8_t* n = attr_name(a);
    bool same = true;
    for (uint8_t i = 0; i < name_length && same; ++i) same = get_u16(n + 2 * i) == name[i];
    if (same) return a;
  }
  return nullptr;
}

uint8_t* find_file_name(uint8_t* record, uint32_t size, uint8_t** value, uint32_t* length) {
  AttributeWalk walk = attribute_walk_begin(record, size);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) != attr_file_name || attr_is_non_resident(a)) continue;
    uint32_t value_length = attr_value_length(a);
    if (value_length < 66) continue;
    uint8_t* v = resident_value(a);
    // 66 fixed bytes come before the name and v[64] counts its UTF-16 units: a 5-unit name needs a
    // value of at least 76 bytes.
    if (value_length < 66u + 2u * v[64]) continue;
    *value = v;
    *length = value_length;
    return a;
  }
  return nullptr;
}

}  // namespace ntfsmend
