/*
 * Decodes $LogFile operations, collects the tables a replay needs, and redoes updates that can be
 * made in place. Log records feed load_open_attribute_table, which tracks transaction states, open
 * attributes and dirty pages in LogTables. redo_log_records then relies on those tables to decide
 * which records to redo through apply_mft_patch, and queues undo data where asked. The tables must
 * therefore be loaded before the redo of records that depend on them. Both paths pass each record
 * through read_operation_header first, so later code can use its offsets without checking them
 * against the record length again.
 */
#include "guest/ntfsmend/log_operations.hpp"

#include <cstdio>
#include <cstring>
#include <new>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

constexpr uint16_t no_attribute = 0xFFFF;
// Bounds the memory a transaction id read from the log can claim, since the state tables grow
// until they hold that index.
constexpr uint32_t max_transactions = 1u << 20;
constexpr uint32_t restart_table_header_size = 24;

// Tells which redo codes need a target attribute; read_operation_header rejects a record with one
// of these codes and the target 0xFFFF.
bool names_open_attribute(uint16_t code) {
  return (code >= 0x02 && code <= 0x09) || (code >= 0x0B && code <= 0x17) || code == 0x1C || code == 0x21 ||
         code == 0x22;
}

// Where an operation's target is found: in an MFT record reached by its position, in the content
// of an open attribute, or in bit ranges of an open attribute.
enum class PatchClass { mft_record, attribute, bitmap_range, nothing };

// Covers operations that are not replayed as well: their class sets them apart from codes with
// nothing to patch, so apply_mft_patch can return 1 for the former and 0 for the latter.
PatchClass class_of(uint16_t code) {
  switch (code) {
    case 0x02: case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0B: case 0x0C:
    case 0x0D: case 0x11: case 0x13: case 0x21: case 0x25:
      return PatchClass::mft_record;
    case 0x08: case 0x0E: case 0x0F: case 0x10: case 0x12: case 0x14: case 0x17: case 0x1C: case 0x22:
    case 0x23: case 0x24:
      return PatchClass::attribute;
    case op_set_bits: case op_clear_bits:
      return PatchClass::bitmap_range;
    default:
      return PatchClass::nothing;
  }
}

// Only updates in place are replayed: a value, a range of bits, or an attribute's sizes. Operations
// that restructure records or indexes are reported instead.
bool replayed_in_place(uint16_t code) {
  return code == op_update_resident_value || code == op_update_non_resident_value || code == op_set_bits ||
         code == op_clear_bits || code == op_set_new_attribute_sizes;
}

// Sets or clears count bits from bit `first` of bytes (least significant bit first), whole bytes at once.
void change_bits(uint8_t* bytes, uint64_t first, uint64_t count, bool set) {
  // Single bits are changed up to a byte boundary, then whole bytes, then the rest. For first 5
  // and count 14, bits 5 to 7 go one by one, 8 to 15 as one byte, and 16 to 18 one by one.
  auto apply = [&](uint64_t byte, uint8_t mask) {
    bytes[byte] = static_cast<uint8_t>(set ? bytes[byte] | mask : bytes[byte] & ~mask);
  };
  uint64_t bit = first;
  const uint64_t end = first + count;
  for (; bit < end && bit % 8 != 0; ++bit) apply(bit / 8, static_cast<uint8_t>(1u << (bit % 8)));
  if (end - bit >= 8) {
    std::memset(bytes + bit / 8, set ? 0xFF : 0x00, (end - bit) / 8);
    bit += (end - bit) / 8 * 8;
  }
  for (; bit < end; ++bit) apply(bit / 8, static_cast<uint8_t>(1u << (bit % 8)));
}

// Doubles the capacity until index fits, starting from first when the table is empty: first 16 and
// index 40 give 64. It returns 0 when another doubling would overflow 32 bits, and callers treat
// that as failure.
uint32_t grown_capacity(uint32_t capacity, uint32_t first, uint32_t index) {
  uint32_t c = capacity == 0 ? first : capacity;
  while (c <= index) {
    if (c > 0x7FFFFFFF) return 0;
    c *= 2;
  }
  return c;
}

// The attribute an open-attribute entry names, in a record read into buffer; nullptr when missing.
uint8_t* open_attribute_in(const LogTarget& t, const LogTables& tables, uint16_t index, std::vector<uint8_t>& record,
                           uint64_t* record_number) {
  // The result points into record, so it is valid only while that buffer is neither resized nor
  // read over. The caller must have sized the buffer to one MFT record.
  if (index >= tables.open_attributes.size()) return nullptr;
  const OpenAttribute& entry = tables.open_attributes[index];
  // Record number 0 stands for a slot that was never filled. The name limit is there because the
  // length is passed on as one byte.
  if (entry.mft_record == 0 || entry.name.size() > 255) return nullptr;
  const uint32_t rs = t.volume.record_size;
  if (read_mft_record(t.device, t.volume.boot, t.runs, entry.mft_record, rs, record.data(), false) != 0) return nullptr;
  *record_number = entry.mft_record;
  auto name_length = static_cast<uint8_t>(entry.name.size());
  uint8_t* a = find_attribute_by_name(record.data(), rs, entry.type, entry.name.data(), name_length, true);
  if (!a) a = find_attribute_by_name(record.data(), rs, entry.type, entry.name.data(), name_length, false);
  return a;
}

}  // namespace

// Makes index usable and returns 0, or returns -1. Growing may move the elements, so a reference
// to an entry has to be taken after this call, as the callers do.
int grow_open_attribute_table(std::vector<OpenAttribute>& table, uint32_t index) {
  if (index < table.size()) return 0;
  uint32_t capacity = grown_capacity(static_cast<uint32_t>(table.size()), 16, index);
  if (capacity == 0) return -1;
  try {
    table.resize(capacity);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int grow_transaction_states(uint32_t index, LogTables& tables) {
  if (index < tables.states.size()) return 0;
  // Transaction ids index a table of the journal's own: a huge one is damage, not worth gigabytes.
  if (index >= max_transactions) return -1;
  uint32_t capacity = grown_capacity(static_cast<uint32_t>(tables.states.size()), 64, index);
  if (capacity == 0) return -1;
  try {
    // undo_next grows first and is cut back if growing either table throws. The two stay equally
    // long, so a transaction checked against states.size() is a valid index into undo_next too.
    tables.undo_next.resize(capacity, 0);
    tables.states.resize(capacity, 0);
  } catch (const std::bad_alloc&) {
    tables.undo_next.resize(tables.states.size());
    return -1;
  }
  return 0;
}

// Fills op only when all checks pass. Offsets count from data, and the redo and undo bytes must
// each end within length. A zero sectors_per_cluster or bytes_per_sector switches off the check
// that uses it.
bool read_operation_header(const uint8_t* header, const uint8_t* data, uint32_t length, uint8_t sectors_per_cluster,
                           uint16_t bytes_per_sector, LogOperationHeader* op) {
  const uint32_t record_type = get_u32(header + 32);
  if (length < log_operation_header_size || length % 8 != 0 || (record_type != 1 && record_type != 2)) return false;
  LogOperationHeader h{};
  h.redo_operation = get_u16(data + 48);
  h.undo_operation = get_u16(data + 50);
  h.redo_offset = get_u16(data + 52);
  h.redo_length = get_u16(data + 54);
  h.undo_offset = get_u16(data + 56);
  h.undo_length = get_u16(data + 58);
  h.target_attribute = get_u16(data + 60);
  h.lcns_to_follow = get_u16(data + 62);
  h.record_offset = get_u16(data + 64);
  h.attribute_offset = get_u16(data + 66);
  h.cluster_block_offset = get_u16(data + 68);
  h.target_vcn = get_u64(data + 72);
  if (uint32_t{h.redo_offset} + h.redo_length > length || uint32_t{h.undo_offset} + h.undo_length > length) return false;
  // Combining the values with OR tests them all at once: a low bit set in any one of them survives
  // and makes the remainder nonzero.
  if ((h.redo_offset | h.redo_length | h.undo_offset | h.undo_length | h.record_offset | h.attribute_offset) % 8 != 0)
    return false;
  if (names_open_attribute(h.redo_operation) && h.target_attribute == no_attribute) return false;
  // The list of LCNs, 8 bytes each, follows the fixed header; m is the first byte behind it. With
  // 2 LCNs, redo or undo data must start at least 16 bytes after the fixed header, or it would
  // overlap the list.
  const uint32_t m = log_operation_header_size + 8u * h.lcns_to_follow;
  if (h.lcns_to_follow != 0 && h.redo_length == 0) return false;
  if ((h.redo_length != 0 && h.redo_offset < m) || (h.undo_length != 0 && h.undo_offset < m)) return false;
  if (sectors_per_cluster != 0 && h.cluster_block_offset >= sectors_per_cluster) return false;
  if (bytes_per_sector != 0 && (uint32_t{h.record_offset} + h.attribute_offset) % bytes_per_sector != 0) return false;
  // The record type is stored in data as well; a mismatch means that header and data do not belong
  // together.
  if (get_u32(data + 32) != record_type) return false;
  *op = h;
  return true;
}

// Brings the tables up to date from one log record. Type 1 records change a transaction's state
// and may open an attribute; type 2 records carry dumps of whole tables. A malformed record is
// dropped without a message, and nothing is written to the volume.
void load_open_attribute_table(const uint8_t* header, const uint8_t* data, uint32_t length, LogTables& tables,
                               uint16_t major_version, uint8_t sectors_per_cluster, uint16_t bytes_per_sector,
                               bool verbose) {
  LogOperationHeader op{};
  if (!read_operation_header(header, data, length, sectors_per_cluster, bytes_per_sector, &op)) return;
  const uint8_t* d = data + op.redo_offset;
  const uint32_t record_type = get_u32(header + 32);
  if (record_type == 1) {
    const uint32_t transaction = get_u32(header + 36);
    if (grow_transaction_states(transaction, tables) == 0) {
      // Commit, prepare and forget set the state outright. Any other operation only turns an
      // unused slot active, so a prepared or committed transaction is not set back by a later
      // record.
      uint8_t& state = tables.states[transaction];
      if (op.redo_operation == op_commit_transaction) state = transaction_committed;
      else if (op.redo_operation == op_prepare_transaction) state = transaction_prepared;
      else if (op.redo_operation == op_forget_transaction) state = transaction_none;
      else if (state == transaction_none) state = transaction_active;
    }
    if (op.redo_operation != op_open_non_resident_attribute) return;
    if (grow_open_attribute_table(tables.open_attributes, op.target_attribute) != 0) return;
    OpenAttribute& entry = tables.open_attributes[op.target_attribute];
    // Slots are reused, so the old name is cleared before the length checks; otherwise it could
    // stay attached to a different attribute.
    entry.name.clear();
    // The entry layout depends on the log's major version: version 0 keeps the file reference at
    // byte 8 and the type at 28, later ones at 16 and 8.
    if (major_version == 0) {
      if (op.redo_length < 44) return;
      entry.mft_record = get_u64(d + 8) & reference_record_mask;
      entry.type = get_u32(d + 28);
    } else {
      if (op.redo_length < 32) return;
      entry.mft_record = get_u64(d + 16) & reference_record_mask;
      entry.type = get_u32(d + 8);
    }
    // For an open operation the undo data carries the attribute's name in UTF-16, so the byte
    // count is halved.
    if (op.undo_length > 1) {
      entry.name.resize(op.undo_length / 2);
      std::memcpy(entry.name.data(), data + op.undo_offset, entry.name.size() * 2);
    }
    if (verbose)
      printf("[DEBUG] OpenAttr[%u]: mft=%llu type=0x%x name_len=%u\n", op.target_attribute,
             static_cast<unsigned long long>(entry.mft_record), entry.type, static_cast<unsigned>(entry.name.size()));
    return;
  }
  if (record_type != 2) return;
  const uint16_t code = op.redo_operation;
  if (code < op_open_attribute_table_dump || code > op_transaction_table_dump) return;
  // The 24-byte table header is read only when the redo data holds it.
  if (op.redo_length < restart_table_header_size) return;
  const uint16_t entry_size = get_u16(d), entries = get_u16(d + 2), allocated = get_u16(d + 4);
  // The header and all entries must lie in the redo data: 20 entries of 44 bytes need 24 + 880 =
  // 904 bytes. The loops below rely on this and check only fields within an entry.
  if (allocated < entries || entry_size == 0 || entries == 0 || 24u + uint32_t{entry_size} * entries > op.redo_length)
    return;
  auto entry_at = [&](uint32_t i) { return d + 24 + i * entry_size; };
  // A first word of 0xFFFFFFFF marks an entry in use. Names entries start with an index instead,
  // so their loop does not apply this test.
  auto in_use = [&](uint32_t i) { return get_u32(entry_at(i)) == 0xFFFFFFFF; };
  if (code == op_open_attribute_table_dump) {
    if (entry_size < 44) return;
    for (uint32_t i = 0; i < entries; ++i) {
      // Only the record number and the type are set here; a name already in the slot is kept, as
      // names arrive in a dump of their own.
      if (!in_use(i) || grow_open_attribute_table(tables.open_attributes, i) != 0) continue;
      const uint8_t* e = entry_at(i);
      OpenAttribute& entry = tables.open_attributes[i];
      entry.mft_record = get_u64(e + (major_version == 0 ? 8 : 16)) & reference_record_mask;
      entry.type = get_u32(e + (major_version == 0 ? 28 : 8));
      if (verbose)
        printf("[DEBUG] OpenAttrDump[%u]: mft=%llu type=0x%x\n", i, static_cast<unsigned long long>(entry.mft_record),
               entry.type);
    }
  } else if (code == op_attribute_names_dump) {
    if (entry_size < 4) return;
    for (uint32_t i = 0; i < entries; ++i) {
      const uint8_t* e = entry_at(i);
      uint16_t index = get_u16(e), bytes = get_u16(e + 2);
      // The name must fit behind the 4 bytes of index and byte count in its own entry, or the copy
      // would run into the next one.
      if (index == 0 || bytes == 0 || uint32_t{bytes} + 4 > entry_size) continue;
      if (grow_open_attribute_table(tables.open_attributes, index) != 0) continue;
      OpenAttribute& entry = tables.open_attributes[index];
      entry.name.resize(bytes / 2);
      std::memcpy(entry.name.data(), e + 4, entry.name.size() * 2);
      if (verbose) printf("[DEBUG] AttrNameDump[%u]: name_len=%u\n", index, static_cast<unsigned>(entry.name.size()));
    }
  } else if (code == op_dirty_page_table_dump) {
    if (entry_size < 32) return;
    // A new dump replaces the earlier list rather than adding to it, so pages missing from the
    // latest dump no longer count as dirty.
    tables.dirty_pages.clear();
    tables.dirty_pages_seen = true;
    for (uint32_t i = 0; i < entries; ++i) {
      if (!in_use(i)) continue;
      const uint8_t* e = entry_at(i);
      uint32_t count = get_u32(e + 12);
      // The sum is made in 64 bits: a count of 0x20000000 times 8 would wrap to 0 in 32 bits and
      // pass. The check comes before the vector of that size is allocated.
      if (32ull + 8ull * count > entry_size) continue;
      DirtyPage page{get_u32(e + 4), get_u64(e + 16), get_u64(e + 24), std::vector<uint64_t>(count)};
      for (uint32_t k = 0; k < count; ++k) page.lcns[k] = get_u64(e + 32 + 8 * k);
      tables.dirty_pages.push_back(std::move(page));
    }
  } else {
    if (entry_size < 40) return;
    for (uint32_t i = 0; i < entries; ++i) {
      if (!in_use(i) || grow_transaction_states(i, tables) != 0) continue;
      const uint8_t* e = entry_at(i);
      uint8_t state = e[4];
      // Only states 1 to 3 are taken over; any other value read from the log is stored as 0.
      tables.states[i] = state >= 1 && state <= 3 ? state : 0;
      tables.undo_next[i] = get_u64(e + 24);
    }
  }
}

// Handles one type 1 record in two steps: it redoes the change and counts the outcome, then, if
// undo_flag is set, keeps the undo data for a later rollback. Other record types and malformed
// records are ignored.
void redo_log_records(const LogTarget& t, LogTables& tables, const uint8_t* header, const uint8_t* data,
                      uint32_t length, bool undo_flag) {
  LogOperationHeader op{};
  if (get_u32(header + 32) != 1 ||
      !read_operation_header(header, data, length, boot_sectors_per_cluster(t.volume.boot),
                             boot_bytes_per_sector(t.volume.boot), &op))
    return;
  const uint64_t lsn = get_u64(header);
  const uint16_t code = op.redo_operation;
  // These codes change no volume content by themselves, and without redo data there is nothing to
  // apply. A skipped record still reaches the undo step below.
  const bool skipped = code == op_noop || code == op_compensation || code == op_delete_dirty_clusters ||
                       (code >= op_hot_fix && code <= op_transaction_table_dump) || op.redo_length == 0;
  if (!skipped && op.lcns_to_follow != 0) {
    bool listed = false;
    // A page's oldest LSN marks the first change that may not have reached the disk. With 500
    // there, a record with LSN 480 is not redone, while one with LSN 500 or later is. The target
    // attribute and VCN must match as well.
    for (const DirtyPage& page : tables.dirty_pages)
      listed = listed || (page.target_attribute == op.target_attribute && page.target_vcn == op.target_vcn &&
                          page.oldest_lsn <= lsn);
    if (!tables.dirty_pages_seen || !listed) return;
  }
  if (!skipped) {
    if (t.options.dry_run) {
      if (t.options.verbose) printf("DRY RUN: Redo op 0x%x (LSN %llu)\n", code, static_cast<unsigned long long>(lsn));
      // A trial reads nothing from the volume, so it sorts records by code alone; changes already
      // on disk and failures are not told apart here.
      ++(replayed_in_place(code) ? tables.redone : tables.reported);
    } else {
      int r = apply_mft_patch(t, tables, op, code, data + op.redo_offset, op.redo_length, lsn);
      if (r < 0) {
        ++tables.failed;
        report_damage(Damage::logfile_redo_failed, code, static_cast<unsigned long long>(lsn));
      } else {
        // apply_mft_patch returns 1 for a change that is only reported and 2 for one the record
        // already holds; any other result that is not negative counts as redone.
        ++(r == 1 ? tables.reported : r == 2 ? tables.current : tables.redone);
      }
    }
  }
  const uint32_t transaction = get_u32(header + 36);
  if (!undo_flag || op.undo_length == 0 || op.undo_operation == 0 || transaction >= tables.states.size() ||
      tables.states[transaction] == transaction_committed)
    return;
  // A nonzero undo_next is the LSN from which the transaction's rollback goes on, and later
  // records need no undo. With 700 there, a record with LSN 900 is left out and one with LSN 700
  // is queued.
  if (!tables.undo_next.empty() && tables.undo_next[transaction] != 0 && tables.undo_next[transaction] < lsn) return;
  // The undo bytes are copied, so the queued entry does not depend on the caller's log buffer.
  UndoEntry entry{lsn, op, std::vector<uint8_t>(data + op.undo_offset, data + op.undo_offset + op.undo_length),
                  get_u64(header + 16), transaction};
  try {
    tables.undo.push_back(std::move(entry));
  } catch (const std::bad_alloc&) {
  }
}

// Applies one change to the volume and returns 0 when done, 1 when only reported, 2 when already
// present and -1 on failure. An lsn of 0 turns off the comparison with the record's LSN, and the
// record is then not stamped either.
int apply_mft_patch(const LogTarget& t, const LogTables& tables, const LogOperationHeader& op, uint16_t code,
                    const uint8_t* data, uint32_t length, uint64_t lsn) {
  const PatchClass kind = class_of(code);
  if (kind == PatchClass::nothing) return 0;
  if (!replayed_in_place(code)) {
    if (t.options.verbose)
      printf("[INFO] Log replay: op 0x%x (LSN %llu) is reported, not applied\n", code, static_cast<unsigned long long>(lsn));
    return 1;
  }
  const uint32_t rs = t.volume.record_size;
  // Byte offset within the target. With 4096-byte clusters, VCN 2, block offset 2, record offset
  // 56 and attribute offset 24, it is 8192 + 1024 + 80 = 9296. For 1024-byte records that is byte
  // 80 of record 9.
  const uint64_t position = uint64_t{boot_sectors_per_cluster(t.volume.boot)} * boot_bytes_per_sector(t.volume.boot) *
                                op.target_vcn +
                            uint64_t{op.cluster_block_offset} * 512 + op.record_offset + op.attribute_offset;
  std::vector<uint8_t> record(rs);
  if (kind == PatchClass::mft_record) {
    const uint64_t n = position / rs, at = position % rs;
    // A patch must end within the record it starts in, since only that one record is read and
    // written.
    if (at + length > rs) {
      report_damage(Damage::logfile_patch_beyond_record, code);
      return -1;
    }
    if (read_mft_record(t.device, t.volume.boot, t.runs, n, rs, record.data(), false) != 0) return -1;
    // The record already holds this change, or a later one: nothing to redo.
    if (lsn != 0 && get_u64(record.data() + 8) >= lsn) return 2;
    std::memcpy(record.data() + at, data, length);
    // Stamping the record makes a second replay of the same log record stop at the LSN comparison.
    if (lsn != 0) put_u64(record.data() + 8, lsn);
    return write_mft_record(t.device, t.volume.boot, t.runs, n, rs, record.data());
  }
  uint64_t n = 0;
  uint8_t* attr = open_attribute_in(t, tables, op.target_attribute, record, &n);
  if (!attr) return -1;
  // Content has no LSN of its own: the record that holds the attribute stands for it. Index blocks
  // carry fixups a raw patch would break: they are reported.
  if (attr_type(attr) == attr_index_allocation) return 1;
  // The patches below do not stamp this LSN. Replaying one again stores the same values, so the
  // result does not change.
  if (lsn != 0 && get_u64(record.data() + 8) >= lsn) return 2;
  if (kind == PatchClass::bitmap_range) {
    // Pairs that reach past the bitmap are damage: they fail before anything is read or allocated.
    const uint64_t size = attr_is_non_resident(attr) ? attr_data_size(attr) : attr_value_length(attr);
    // The data is a list of pairs, a first bit and a count in 4 bytes each. Each pair is read,
    // changed and written before the next, so pairs that share a byte build on each other.
    for (uint32_t at = 0; at + 8 <= length; at += 8) {
      const uint64_t first = get_u32(data + at), count = get_u32(data + at + 4);
      if (count == 0) continue;
      // Only the bytes the range touches are loaded: first 13 and count 6 give bytes 1 and 2, and
      // the change starts at bit 5 of that piece. The values are 64-bit, so their sum cannot wrap.
      const uint64_t from = first / 8, to = (first + count + 7) / 8;
      if (to > size) return -1;
      std::vector<uint8_t> bytes(to - from);
      if (!attribute_range_inside_volume(t.volume.boot, attr, from, bytes.size()) ||
          read_attribute_content_at(t.device, t.volume.boot, attr, from, bytes.data(), bytes.size(), t.volume.clusters,
                                    false) != static_cast<int>(bytes.size()))
        return -1;
      change_bits(bytes.data(), first - from * 8, count, code == op_set_bits);
      if (write_attribute_content_at(t.device, t.volume.boot, attr, from, bytes.data(), bytes.size(), t.volume.clusters,
                                     false) != static_cast<int>(bytes.size()))
        return -1;
    }
    return 0;
  }
  if (attr_is_non_resident(attr)) {
    // For content outside the record, position counts from the start of the attribute's data; the
    // range must map to clusters inside the volume before anything is written.
    if (!attribute_range_inside_volume(t.volume.boot, attr, position, length)) return -1;
    return write_attribute_content_at(t.device, t.volume.boot, attr, position, data, length, t.volume.clusters, false) ==
                   static_cast<int>(length)
               ? 0
               : -1;
  }
  // A resident value is overwritten within its present length and never grown. The bytes are
  // changed in the record buffer, so the whole record is then written back.
  if (position + length > attr_value_length(attr)) return -1;
  std::memcpy(resident_value(attr) + position, data, length);
  return write_mft_record(t.device, t.volume.boot, t.runs, n, rs, record.data());
}

}  // namespace ntfsmend
