/*
 * Moves the entries of a directory's resident $I30 root into a first index block, leaving a root
 * that only points to that block. It finds clusters that both the volume bitmap and the runs of
 * the MFT records show as free, builds the block, and rebuilds the directory record in a copy. The
 * block is written first, then the volume bitmap, and only then does the copy replace the caller's
 * buffer. Writing that record to disk is left to the caller.
 */
#include "guest/ntfsmend/index_growth.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t bitmap_file_record = 6;
constexpr uint32_t index_block_header_size = 0x18;
// The update sequence array follows the block header of 0x18 bytes and the index header of 16.
constexpr uint32_t block_usa_offset = 0x28;
constexpr uint32_t index_root_is_large = 0x01;
constexpr uint32_t end_entry_with_child = 24;
// At one bit per cluster this allows 536,870,912 clusters, or 2 TiB with 4 KiB clusters.
constexpr uint64_t max_volume_bitmap_bytes = 64u << 20;

bool bit(const std::vector<uint8_t>& bits, uint64_t n) { return n / 8 < bits.size() && (bits[n / 8] >> (n % 8) & 1); }
// Unlike bit(), this does not check the range: n must be below the cluster count the bitmap was
// sized for.
void set_bit(std::vector<uint8_t>& bits, uint64_t n) { bits[n / 8] = static_cast<uint8_t>(bits[n / 8] | 1 << (n % 8)); }

// Clusters that the runs of some in-use record hold, whatever the volume bitmap says: a bit cleared by
// damage never hands out a file's clusters. false when a record cannot be read.
bool claimed_clusters(int device, const uint8_t* boot, const MftRuns& runs, uint32_t rs, uint64_t clusters,
                      std::vector<uint8_t>* claimed) {
  claimed->assign((clusters + 7) / 8, 0);
  std::vector<uint8_t> record(rs);
  if (read_mft_record(device, boot, runs, 0, rs, record.data(), false) != 0) return false;
  const uint8_t* mft_data = find_attribute(record.data(), rs, attr_data, true, 0);
  if (!mft_data) return false;
  // Record 0 describes $MFT itself, so the size of its data gives the number of records to scan.
  const uint64_t records = attr_data_size(mft_data) / rs;
  for (uint64_t n = 0; n < records; ++n) {
    if (read_mft_record(device, boot, runs, n, rs, record.data(), false) != 0) continue;
    if (!(record_flags(record.data()) & record_in_use)) continue;
    AttributeWalk walk = attribute_walk_begin(record.data(), rs);
    while (const uint8_t* a = next_attribute(walk)) {
      if (!attr_is_non_resident(a)) continue;
      // Mapping pairs store each start as a difference from the previous one, so lcn carries over
      // from pair to pair and begins again at 0 for each attribute.
      int64_t lcn = 0, length = 0;
      bool sparse = false;
      for (uint32_t at = attr_mapping_pairs_offset(a), used = 0; at < attr_length(a); at += used) {
        const int step = decode_mapping_pair(a + at, attr_length(a) - at, &lcn, &length, &sparse);
        if (step <= 0) break;
        used = static_cast<uint32_t>(step);
        // Sparse runs occupy no clusters. The bounds on lcn + c keep a damaged run from setting a
        // bit outside the bitmap.
        for (int64_t c = 0; !sparse && c < length && lcn >= 0 && static_cast<uint64_t>(lcn + c) < clusters; ++c)
          set_bit(*claimed, static_cast<uint64_t>(lcn + c));
      }
    }
  }
  return true;
}

// A run list of one run: count clusters from lcn.
std::vector<uint8_t> one_run(uint64_t lcn, uint64_t count) {
  auto bytes_of = [](uint64_t v) {
    int n = 1;
    while (n < 8 && (v >> (8 * n - 1)) != 0) ++n;  // positive: the top bit of the last byte stays 0
    return n;
  };
  const int l = bytes_of(count), o = bytes_of(lcn);
  std::vector<uint8_t> run{static_cast<uint8_t>(o << 4 | l)};
  for (int i = 0; i < l; ++i) run.push_back(static_cast<uint8_t>(count >> (8 * i)));
  for (int i = 0; i < o; ++i) run.push_back(static_cast<uint8_t>(lcn >> (8 * i)));
  run.push_back(0);
  return run;
}

// Inserts an attribute of `length` bytes before the first one of a greater type; the new attribute's
// place, or nullptr when the record has no room.
uint8_t* make_room(uint8_t* record, uint32_t rs, uint32_t type, uint32_t length) {
  const uint32_t used = record_bytes_in_use(record);
  // Checked before anything moves, so a refusal leaves the record as it was.
  if (used + length > rs) return nullptr;
  uint32_t at = get_u16(record + 0x14);
  // Equal types are passed over too, so the new attribute lands after its own kind and the record
  // stays sorted by type.
  while (at + 8 <= used && get_u32(record + at) != attr_end && get_u32(record + at) <= type && get_u32(record + at + 4) >= 8)
    at += get_u32(record + at + 4);
  std::memmove(record + at + length, record + at, used - at);
  std::memset(record + at, 0, length);
  put_u32(record + 0x18, used + length);
  return record + at;
}

// Takes the record's next attribute id and advances the counter, so that attributes added one
// after the other get different ids.
uint16_t next_instance(uint8_t* record) {
  const uint16_t id = get_u16(record + 0x28);
  put_u16(record + 0x28, static_cast<uint16_t>(id + 1));
  return id;
}

// The length byte counts characters, not bytes. Only 8 bytes are copied because names on disk
// carry no terminator.
void write_name_i30(uint8_t* attr, uint32_t at) {
  put_u16(attr + 0x0A, static_cast<uint16_t>(at));
  attr[9] = 4;
  const char16_t name[] = u"$I30";
  std::memcpy(attr + at, name, 8);
}

}  // namespace

// Returns 0 when the index was moved, or could be in a dry run, and -1 otherwise. On -1 the
// directory buffer is unchanged.
int grow_index_out_of_root(int device, const RepairOptions& o, const uint8_t* boot, const MftRuns& runs,
                           uint8_t* directory, uint32_t rs) {
  uint8_t* root = find_i30_attribute(directory, rs, attr_index_root, false);
  if (!root || find_i30_attribute(directory, rs, attr_index_allocation, true) || attr_value_length(root) < 32) return -1;
  uint8_t* value = resident_value(root);
  uint8_t* header = value + 16;
  const uint32_t block_size = get_u32(value + 8), index_length = get_u32(header + 4), first = get_u32(header);
  const uint32_t cs = boot_bytes_per_sector(boot) * boot_sectors_per_cluster(boot);
  const uint64_t clusters = boot_cluster_count(boot);
  // A block must be a whole number of clusters, and a root already flagged large is refused
  // because its entries lead to child blocks, while the new block is built as a leaf.
  if (cs == 0 || block_size < cs || block_size % cs != 0 || block_size > max_index_block_size ||
      (get_u32(header + 12) & index_root_is_large) || first < 16 || index_length > attr_value_length(root) - 16 ||
      first >= index_length)
    return -1;
  // The entries that move: every one before the end entry.
  uint32_t end = first;
  // An entry shorter than its header would stall or misalign the walk. One that reaches past the
  // index length ends the loop and is refused by the check after it.
  while (end + index_entry_header_size <= index_length && !(get_u16(header + end + 12) & index_entry_is_last)) {
    if (get_u16(header + end + 8) < index_entry_header_size) return -1;
    end += get_u16(header + end + 8);
  }
  if (end + index_entry_header_size > index_length) return -1;
  const uint32_t usa_count = block_size / 512 + 1;
  // For a 4096-byte block the array has 9 values, so it ends at 40 + 18 = 58 and the entries start
  // at 64.
  const uint32_t entries_at = (block_usa_offset + 2 * usa_count + 7) / 8 * 8;
  const uint32_t moved = end - first;
  if (entries_at + moved + index_entry_header_size > block_size) return -1;

  // Clusters for the block: free in the volume bitmap and held by no record.
  std::vector<uint8_t> bitmap_record(rs), claimed;
  if (read_mft_record(device, boot, runs, bitmap_file_record, rs, bitmap_record.data(), false) != 0) return -1;
  const uint8_t* bitmap_data = find_attribute(bitmap_record.data(), rs, attr_data, true, 0);
  const uint64_t bitmap_bytes = (clusters + 7) / 8;
  if (!bitmap_data || attr_data_size(bitmap_data) < bitmap_bytes || bitmap_bytes > max_volume_bitmap_bytes) return -1;
  std::vector<uint8_t> bits(bitmap_bytes);
  if (read_attribute_content(device, boot, bitmap_data, bits.data(), bits.size(), clusters, false) !=
          static_cast<int>(bits.size()) ||
      !claimed_clusters(device, boot, runs, rs, clusters, &claimed))
    return -1;
  const uint64_t count = block_size / cs;
  uint64_t lcn = 0, free_run = 0;
  // A used cluster resets the run and the first free one after it becomes the new start. If 4 are
  // needed, 10 is free, 11 used and 12 to 15 free, the result is 12.
  for (uint64_t c = 0; c < clusters && free_run < count; ++c) {
    free_run = bit(bits, c) || bit(claimed, c) ? 0 : free_run + 1;
    if (free_run == 1) lcn = c;
  }
  if (free_run < count) {
    if (o.verbose) printf("[WARN] No free clusters for an index block\n");
    return -1;
  }

  // The block: the root's entries, then an end entry.
  std::vector<uint8_t> block(block_size, 0);
  std::memcpy(block.data(), "INDX", 4);
  put_u16(block.data() + 4, static_cast<uint16_t>(block_usa_offset));
  put_u16(block.data() + 6, static_cast<uint16_t>(usa_count));
  put_u16(block.data() + block_usa_offset, 1);
  uint8_t* node = block.data() + index_block_header_size;
  // The offsets in the index header count from the header itself, not from the block. With entries
  // at 64 and 208 bytes moved, they are 40, 40 + 208 + 16 = 264, and 4096 - 24 = 4072.
  put_u32(node, entries_at - index_block_header_size);
  put_u32(node + 4, entries_at - index_block_header_size + moved + index_entry_header_size);
  put_u32(node + 8, block_size - index_block_header_size);
  std::memcpy(block.data() + entries_at, header + first, moved);
  uint8_t* last = block.data() + entries_at + moved;
  put_u16(last + 8, index_entry_header_size);
  put_u16(last + 12, index_entry_is_last);

  // The record: a root of one end entry that leads to block 0, then the allocation and its bitmap.
  std::vector<uint8_t> copy(directory, directory + rs);
  uint8_t* r = copy.data();
  root = find_i30_attribute(r, rs, attr_index_root, false);
  value = resident_value(root);
  header = value + 16;
  const uint32_t new_value = 32 + end_entry_with_child;
  const uint32_t old_length = attr_length(root);
  const uint32_t new_length = (attr_value_offset(root) + new_value + 7) / 8 * 8;
  // The root may only shrink here. With its value at 0x20 it needs 32 + 56 = 88 bytes, so an
  // 80-byte root holding just an end entry is turned away.
  if (new_length > old_length) return -1;
  uint8_t* after = root + old_length;
  const uint32_t used = record_bytes_in_use(r);
  // This needs the old value length, so it comes before the new one is stored at 0x10.
  std::memset(header, 0, attr_value_length(root) - 16);
  put_u32(header, 16);
  put_u32(header + 4, 16 + end_entry_with_child);
  put_u32(header + 8, 16 + end_entry_with_child);
  put_u32(header + 12, index_root_is_large);
  uint8_t* end_entry = header + 16;
  put_u16(end_entry + 8, end_entry_with_child);
  put_u16(end_entry + 12, index_entry_is_last | index_entry_has_sub_node);
  put_u64(end_entry + 16, 0);
  put_u32(root + 0x10, new_value);
  put_u32(root + 4, new_length);
  // The attributes behind the root close up, which gives the two new attributes the freed space.
  std::memmove(root + new_length, after, static_cast<size_t>(r + used - after));
  put_u32(r + 0x18, used - (old_length - new_length));

  const std::vector<uint8_t> run = one_run(lcn, count);
  // The five-byte run from one_run's example would give 0x48 + 5 = 77, rounded up to 80.
  const uint32_t allocation_length = (0x48 + static_cast<uint32_t>(run.size()) + 7) / 8 * 8;
  uint8_t* allocation = make_room(r, rs, attr_index_allocation, allocation_length);
  if (!allocation) return -1;
  put_u32(allocation, attr_index_allocation);
  put_u32(allocation + 4, allocation_length);
  allocation[8] = 1;
  write_name_i30(allocation, 0x40);
  put_u16(allocation + 0x0E, next_instance(r));
  // VCNs count from 0, so a block of 4 clusters ends at 3. The lowest VCN stays 0 because
  // make_room cleared the space.
  put_u64(allocation + 0x18, count - 1);  // highest VCN
  // The run list follows the name, whose 8 bytes start at 0x40.
  put_u16(allocation + 0x20, 0x48);
  put_u64(allocation + 0x28, block_size);
  put_u64(allocation + 0x30, block_size);
  put_u64(allocation + 0x38, block_size);
  std::memcpy(allocation + 0x48, run.data(), run.size());
  constexpr uint32_t index_bitmap_length = 0x28;
  // Bitmaps sort after index allocations, so this insertion does not move the attribute just
  // filled in.
  uint8_t* index_bitmap = make_room(r, rs, attr_bitmap, index_bitmap_length);
  if (!index_bitmap) return -1;
  put_u32(index_bitmap, attr_bitmap);
  put_u32(index_bitmap + 4, index_bitmap_length);
  write_name_i30(index_bitmap, 0x18);
  put_u16(index_bitmap + 0x0E, next_instance(r));
  put_u32(index_bitmap + 0x10, 8);
  put_u16(index_bitmap + 0x14, 0x20);
  // Bit 0 marks block 0, the one the root now leads to, as in use.
  index_bitmap[0x20] = 1;

  // Placed after every check of space and clusters, so a dry run gives the answer a real one would
  // reach before writing.
  if (o.dry_run) return 0;
  // The block and its clusters go to disk before the record that leads to them.
  const bool block_written = pre_write_fixup(block.data(), block_size) == 0 &&
                             undo_write(device, block.data(), block_size, static_cast<off_t>(lcn * cs)) ==
                                 static_cast<ssize_t>(block_size);
  if (!block_written) return -1;
  // The search stopped at a full run below the cluster count, so these bits lie inside the bitmap.
  for (uint64_t c = lcn; c < lcn + count; ++c) set_bit(bits, c);
  if (write_attribute_content(device, boot, bitmap_data, bits.data(), bits.size()) < 1) return -1;
  std::memcpy(directory, copy.data(), rs);
  return 0;
}

}  // namespace ntfsmend
