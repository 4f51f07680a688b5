/*
 * Looks names up in a folder's $I30 index and adds new file-name entries at the place their
 * collation order demands. A small index lies wholly in the root attribute: it is changed only in
 * the record in memory, and the caller has to write that record. A large index is followed from
 * the root through child VCNs to a leaf block, which is changed and written to the device here.
 * Both ways of inserting find the slot, move the later entries up and fill the gap; neither splits
 * a full node, so lack of space is a failure. Names are compared through the caller's $UpCase
 * table, and an empty table stops an insertion or a lookup.
 */
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/index_chain.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/name_collation.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

// The index header of an INDX block starts at this offset; the offsets and lengths inside a node
// count from that header, not from the start of the block.
constexpr uint32_t block_header = 24;
constexpr uint32_t large_index = 0x01;

// The file name inside an index key ($FILE_NAME value), when the key holds it whole.
bool key_name(const uint8_t* key, uint32_t key_length, std::vector<uint16_t>* out) {
  // Byte 64 counts the name's UTF-16 units and the name starts at byte 66, so a name of 5 units
  // needs 66 + 10 = 76 bytes. The first test makes sure byte 64 itself lies inside the key.
  if (key_length <= 65 || 66u + 2u * key[64] > key_length) return false;
  out->resize(key[64]);
  if (!out->empty()) std::memcpy(out->data(), key + 66, 2u * key[64]);
  return true;
}

// The key is padded to a multiple of 8 so that the entry behind it stays aligned: a key of 76
// bytes takes 80, plus the entry header.
uint32_t entry_length_for(uint32_t key_length) { return index_entry_header_size + (key_length + 7) / 8 * 8; }

// Where the new entry goes in a node without sub-nodes whose entries lie in [start, index_length) of
// header: before the first entry its name sorts before, else before the last entry. 0 with the
// offset, -2 for a name already there, -1 otherwise.
int entry_position(const uint8_t* header, uint32_t start, uint32_t index_length, const std::vector<uint16_t>& name,
                   const std::vector<uint16_t>& upcase, uint32_t* at, const char* duplicate_line, bool verbose) {
  uint32_t pos = start;
  std::vector<uint16_t> other;
  // The order of the two tests matters: the subtraction is unsigned and would wrap if pos had
  // passed index_length.
  while (index_length >= pos && index_length - pos >= index_entry_header_size) {
    const uint8_t* e = header + pos;
    uint16_t length = get_u16(e + 8), key_length = get_u16(e + 10), flags = get_u16(e + 12);
    // A length below the header size, zero above all, would keep the walk from moving on properly,
    // and one past the end would lead it out of the node.
    if (length < index_entry_header_size || length > index_length - pos) return -1;
    if (flags & index_entry_is_last) {
      *at = pos;
      return 0;
    }
    // An entry whose key cannot be read as a name is passed over without a comparison, so it never
    // becomes the insertion point.
    if (key_length <= length - index_entry_header_size && key_name(e + index_entry_header_size, key_length, &other)) {
      int order = collate_file_names(name.data(), static_cast<uint32_t>(name.size()), other.data(),
                                     static_cast<uint32_t>(other.size()), upcase);
      if (order == 0) {
        if (verbose) printf("%s\n", duplicate_line);
        return -2;
      }
      if (order < 0) {
        *at = pos;
        return 0;
      }
    }
    pos += length;
  }
  // The walk ran out of bytes without meeting an end entry, so there is no valid place to insert.
  return -1;
}

// Fills a gap that the caller has already opened by moving the later entries up; whatever lies at
// this place is overwritten. Clearing it first leaves the flags and the padding behind the key at
// zero, so the new entry is neither an end entry nor one with a sub-node.
void write_entry(uint8_t* at, uint32_t entry_length, const uint8_t* key, uint32_t key_length, uint64_t file_record,
                 uint16_t sequence) {
  std::memset(at, 0, entry_length);
  // A file reference keeps the sequence number in its top 16 bits: record 40 with sequence 3
  // becomes 0x0003000000000028.
  put_u64(at, (uint64_t{sequence} << 48) | (file_record & reference_record_mask));
  put_u16(at + 8, static_cast<uint16_t>(entry_length));
  put_u16(at + 10, static_cast<uint16_t>(key_length));
  std::memcpy(at + index_entry_header_size, key, key_length);
}

// Makes room for `more` bytes at the end of a resident attribute's value by moving the attributes behind
// it; false when the record has no such room.
bool grow_resident_value(uint8_t* record, uint32_t record_size, uint8_t* attr, uint32_t more) {
  // The allocated size comes from the record itself, so it is capped at the size of the buffer
  // before it limits the move.
  uint32_t in_use = record_bytes_in_use(record), allocated = get_u32(record + 0x1C);
  if (allocated > record_size) allocated = record_size;
  // Attributes start on 8-byte boundaries, so only a multiple of 8 keeps the ones behind aligned.
  // Comparing in_use with allocated first keeps the subtraction from wrapping.
  if (more % 8 != 0 || in_use > allocated || allocated - in_use < more) return false;
  // The end comes from the old attribute length. The tail has to move before the length fields
  // change, or the move would start at the wrong byte.
  uint8_t* end_of_attr = attr + attr_length(attr);
  std::memmove(end_of_attr + more, end_of_attr, static_cast<size_t>(record + in_use - end_of_attr));
  std::memset(end_of_attr, 0, more);
  put_u32(attr + 4, attr_length(attr) + more);
  put_u32(attr + 0x10, attr_value_length(attr) + more);
  put_u32(record + 0x18, in_use + more);
  return true;
}

// Inserts into a root that has no sub-nodes, changing only the record in memory. The checks all
// come before the first change, so a failure leaves the record as it was. A name already present
// gives -2, passed on from entry_position; other refusals give -1.
int insert_in_root(uint8_t* directory, uint32_t record_size, const uint8_t* key, uint32_t key_length,
                   uint64_t file_record, uint16_t sequence, const std::vector<uint16_t>& upcase, bool verbose) {
  uint8_t* root = find_i30_attribute(directory, record_size, attr_index_root, false);
  if (!root) return -1;
  uint32_t value_length = attr_value_length(root);
  uint8_t* value = resident_value(root);
  if (value_length < 32 || get_u32(value) != attr_file_name) return -1;
  uint8_t* header = value + 16;
  // With this flag set the entries lead to index blocks, and a new name belongs in a leaf, which
  // insert_in_leaf handles.
  if (get_u32(header + 12) & large_index) {
    if (verbose) printf("[WARN] Root directory uses LARGE_INDEX; skip orphan reattach to root index.\n");
    return -1;
  }
  // The index header takes 16 bytes, so entries cannot start before offset 16. The used and
  // allocated sizes must both fit in the value behind its first 16 bytes, since the move below
  // relies on them.
  uint32_t start = get_u32(header), index_length = get_u32(header + 4);
  if (start <= 15 || index_length > value_length - 16 || get_u32(header + 8) > value_length - 16 ||
      !index_chain_walks(header, value_length - 16))
    return -1;
  if (upcase.empty()) {
    if (verbose) printf("[WARN] Missing $UpCase table; cannot collate for root index insertion.\n");
    return -1;
  }
  std::vector<uint16_t> name;
  if (!key_name(key, key_length, &name)) return -1;
  uint32_t at = 0;
  int found = entry_position(header, start, index_length, name, upcase, &at,
                             "[WARN] Root index already contains name; skip reattach.", verbose);
  if (found != 0) return found;
  const uint32_t entry_length = entry_length_for(key_length);
  if (entry_length > value_length - 16 && entry_length > record_size) return -1;
  // The shortfall is rounded up to 8: with 200 bytes used, an entry of 104 and room for 280, 24
  // bytes are missing and 24 are added. Only bytes behind the root attribute move, so root and
  // header stay valid after the growth.
  if (index_length + entry_length > value_length - 16) {
    // A root without spare room grows inside its record when the record has the space.
    uint32_t more = index_length + entry_length - (value_length - 16);
    if (!grow_resident_value(directory, record_size, root, (more + 7) / 8 * 8)) {
      if (verbose) printf("[WARN] Root index has no space for orphan entry.\n");
      return -1;
    }
    value_length = attr_value_length(root);
  }
  // Entries from the insertion point on, the end entry included, move up first; writing the new
  // entry before that would destroy them.
  std::memmove(header + at + entry_length, header + at, index_length - at);
  write_entry(header + at, entry_length, key, key_length, file_record, sequence);
  put_u32(header + 4, index_length + entry_length);
  // The allocated size is raised when the used size passes it and is never lowered, so used stays
  // at or below allocated.
  if (get_u32(header + 8) < index_length + entry_length) put_u32(header + 8, index_length + entry_length);
  return 0;
}

}  // namespace

// Changes the record in memory only, and lets the caller tell a name already present (-2) from
// other failures (-1).
int insert_root_index_entry(uint8_t* directory, uint32_t record_size, const uint8_t* key, uint32_t key_length,
                            uint64_t file_record, uint16_t sequence, const std::vector<uint16_t>& upcase, bool verbose) {
  return insert_in_root(directory, record_size, key, key_length, file_record, sequence, upcase, verbose);
}

// Chooses the child to descend into: the one of the first entry whose name sorts after the key's,
// or of the end entry when there is none. It returns 0 with the VCN set, or -1 when the node is
// malformed or the chosen entry has no child.
int find_index_position(const uint8_t* header, uint32_t index_length, const uint8_t* key, uint32_t key_length,
                        const std::vector<uint16_t>& upcase, uint64_t* child_vcn) {
  uint32_t pos = get_u32(header);
  if (pos <= 15) return -1;
  std::vector<uint16_t> name, other;
  if (!key_name(key, key_length, &name)) return -1;
  while (index_length >= pos && index_length - pos >= index_entry_header_size) {
    const uint8_t* e = header + pos;
    uint16_t length = get_u16(e + 8), entry_key = get_u16(e + 10), flags = get_u16(e + 12);
    if (length < index_entry_header_size || length > index_length - pos) return -1;
    bool here = (flags & index_entry_is_last) != 0;
    if (!here && entry_key <= length - index_entry_header_size && key_name(e + index_entry_header_size, entry_key, &other))
      here = collate_file_names(other.data(), static_cast<uint32_t>(other.size()), name.data(),
                                static_cast<uint32_t>(name.size()), upcase) > 0;
    if (here) {
      // The child VCN fills the last 8 bytes of an entry with a sub-node, so such an entry needs
      // at least 24 bytes.
      if (!(flags & index_entry_has_sub_node) || length < 24) return -1;
      *child_vcn = get_u64(e + length - 8);
      return 0;
    }
    pos += length;
  }
  return -1;
}

uint64_t find_index_entry(int device, const uint8_t* boot, uint8_t* directory, uint32_t record_size, const uint8_t* key,
                          uint32_t key_length, const std::vector<uint16_t>& upcase) {
  return find_index_entry_in(device, boot, find_i30_attribute(directory, record_size, attr_index_root, false),
                             find_i30_attribute(directory, record_size, attr_index_allocation, true), key, key_length,
                             upcase);
}

// Returns the record number the name's entry refers to, or 0. Zero also covers damaged nodes,
// failed reads and a missing $UpCase table, so it does not prove that the name is absent.
uint64_t find_index_entry_in(int device, const uint8_t* boot, uint8_t* root, const uint8_t* allocation,
                             const uint8_t* key, uint32_t key_length, const std::vector<uint16_t>& upcase) {
  std::vector<uint16_t> name, other;
  if (!root || upcase.empty() || !key_name(key, key_length, &name) || attr_value_length(root) < 32) return 0;
  const uint8_t* value = resident_value(root);
  const uint32_t block_size = get_u32(value + 8);
  const uint64_t cluster_size = uint64_t{boot_bytes_per_sector(boot)} * boot_sectors_per_cluster(boot);
  // The block size is read from disk and sizes a buffer, so it is checked first. With an unsound
  // size the buffer stays empty: the root is still searched, but the search cannot go down from
  // it.
  const bool block_size_sound = block_size >= 512 && block_size % 512 == 0 && block_size <= max_index_block_size;
  std::vector<uint8_t> block(block_size_sound ? block_size : 0);
  const uint8_t* header = value + 16;
  uint32_t room = attr_value_length(root) - 16;
  // Down the tree: an equal name ends the search, else the child left of the first greater name.
  for (int level = 0; level < 32; ++level) {
    uint32_t pos = get_u32(header), end = get_u32(header + 4);
    if (pos <= 15 || end > room) return 0;
    uint64_t child = UINT64_MAX;
    while (end >= pos && end - pos >= index_entry_header_size) {
      const uint8_t* e = header + pos;
      uint16_t length = get_u16(e + 8), entry_key = get_u16(e + 10), flags = get_u16(e + 12);
      if (length < index_entry_header_size || length > end - pos) return 0;
      // The end entry holds no name to compare; starting at 1 makes it count as greater than any
      // name, so its child is taken.
      int order = 1;
      if (!(flags & index_entry_is_last)) {
        if (entry_key > length - index_entry_header_size || !key_name(e + index_entry_header_size, entry_key, &other))
          return 0;
        order = collate_file_names(other.data(), static_cast<uint32_t>(other.size()), name.data(),
                                   static_cast<uint32_t>(name.size()), upcase);
        // The mask drops the sequence number and leaves the bare record number.
        if (order == 0) return get_u64(e) & reference_record_mask;
      }
      if (order > 0) {
        if (!(flags & index_entry_has_sub_node) || length < 24) return 0;
        child = get_u64(e + length - 8);
        break;
      }
      pos += length;
    }
    // VCNs count whole clusters, so a block must cover a whole number of them: a 4096-byte block
    // on 8192-byte clusters is not followed.
    if (child == UINT64_MAX || !allocation || block.empty() || cluster_size == 0 || block_size % cluster_size != 0)
      return 0;
    int64_t lcn = 0;
    bool sparse = false;
    if (vcn_to_lcn(allocation, child, &lcn, &sparse) != 0 || sparse || lcn < 0) return 0;
    // The fixups must be undone before the entries are read, because on disk the last two bytes of
    // each sector hold the update sequence number instead of content.
    if (read_exact_at(device, block.data(), block_size, static_cast<off_t>(static_cast<uint64_t>(lcn) * cluster_size)) !=
            static_cast<ssize_t>(block_size) ||
        post_read_fixup(block.data(), block_size, false) != 0 || std::memcmp(block.data(), "INDX", 4) != 0)
      return 0;
    // The next round reads its entries from this buffer, so the child VCN has to be taken out of
    // it before another block is read over it.
    header = block.data() + block_header;
    room = block_size - block_header;
  }
  return 0;
}

namespace {

// Follows child VCNs from a large root to the leaf the key belongs in, adds the entry there and
// writes the whole block back. The folder's record is only read. A name already in the leaf gives
// -1 here, unlike the -2 of insert_in_root.
int insert_in_leaf(int device, const RepairOptions& options, const uint8_t* boot, uint8_t* directory,
                   uint32_t record_size, const uint8_t* key, uint32_t key_length, uint64_t file_record,
                   uint16_t sequence, const std::vector<uint16_t>& upcase) {
  const bool verbose = options.verbose;
  uint8_t* root = find_i30_attribute(directory, record_size, attr_index_root, false);
  if (!root) return -1;
  const uint32_t value_length = attr_value_length(root);
  const uint8_t* value = resident_value(root);
  if (value_length < 32 || get_u32(value) != attr_file_name || !(get_u32(value + 16 + 12) & large_index)) return -1;
  const uint32_t block_size = get_u32(value + 8);
  if (block_size == 0 || block_size % 512 != 0 || block_size > max_index_block_size) return -1;
  // The walk does nothing with the attributes; it runs to the end only to learn whether the list
  // is well formed, so a malformed record is turned away before a block is read.
  AttributeWalk walk = attribute_walk_begin(directory, record_size);
  while (next_attribute(walk)) {
  }
  if (walk.malformed) return -1;
  uint8_t* allocation = find_i30_attribute(directory, record_size, attr_index_allocation, true);
  uint8_t* bitmap = find_i30_attribute(directory, record_size, attr_bitmap, true);
  const uint64_t cluster_size = uint64_t{boot_bytes_per_sector(boot)} * boot_sectors_per_cluster(boot);
  if (!allocation || cluster_size == 0 || block_size > attr_data_size(allocation) || block_size % cluster_size != 0)
    return -1;
  const uint8_t* header = value + 16;
  if (get_u32(header + 4) > value_length - 16) return -1;
  uint64_t vcn = 0;
  if (find_index_position(header, get_u32(header + 4), key, key_length, upcase, &vcn) != 0) {
    if (verbose) printf("[WARN] Cannot choose child VCN from root; skip large index insert.\n");
    return -1;
  }
  const uint64_t blocks = attr_data_size(allocation) / block_size;
  // Child VCNs count clusters while the size limit and the bitmap count blocks. With 4096-byte
  // blocks on 1024-byte clusters there are 4 clusters per block, so VCN 9 falls in block 2.
  const uint64_t clusters_per_block = block_size / cluster_size;
  std::vector<uint8_t> block(block_size);
  for (int level = 0; level < 32 && vcn / clusters_per_block < blocks; ++level) {
    int64_t lcn = 0;
    // The whole block is written back: it must lie in one run, inside the volume.
    if (!clusters_in_run_and_volume(allocation, vcn, clusters_per_block, boot_cluster_count(boot), &lcn)) return -1;
    const off_t at = static_cast<off_t>(static_cast<uint64_t>(lcn) * cluster_size);
    if (read_exact_at(device, block.data(), block_size, at) != static_cast<ssize_t>(block_size) ||
        post_read_fixup(block.data(), block_size, verbose) != 0 || std::memcmp(block.data(), "INDX", 4) != 0)
      return -1;
    uint8_t* node = block.data() + block_header;
    const uint32_t room = block_size - block_header;
    // A node with this flag has children of its own: vcn is replaced by the chosen child and the
    // loop goes one level down. Only a node without it receives the entry.
    if (get_u32(node + 12) & large_index) {
      if (get_u32(node + 4) > room || find_index_position(node, get_u32(node + 4), key, key_length, upcase, &vcn) != 0)
        return -1;
      continue;
    }
    uint32_t start = get_u32(node), index_length = get_u32(node + 4), allocated = get_u32(node + 8);
    if (start <= 15 || index_length > room || allocated > room || upcase.empty() || !index_chain_walks(node, room))
      return -1;
    std::vector<uint16_t> name;
    if (!key_name(key, key_length, &name)) return -1;
    uint32_t pos = 0;
    if (entry_position(node, start, index_length, name, upcase, &pos,
                       "[WARN] Leaf index already contains name; skip reattach.", verbose) != 0)
      return -1;
    const uint32_t entry_length = entry_length_for(key_length);
    // The entry must fit in the space the block already has; no block is split or added.
    if (entry_length > room || index_length + entry_length > allocated) {
      if (verbose) printf("[WARN] Index block has no space for orphan entry.\n");
      return -1;
    }
    // It stands behind the space check and before the first change, so a trial meets the same
    // refusals up to this point as a real run.
    if (options.dry_run) return 0;  // a trial: the entry fits
    std::memmove(node + pos + entry_length, node + pos, index_length - pos);
    write_entry(node + pos, entry_length, key, key_length, file_record, sequence);
    put_u32(node + 4, index_length + entry_length);
    // The block goes to disk with the update sequence in its sector ends, and the write runs only
    // if preparing that succeeded. post_write_fixup is called in either case.
    bool written = pre_write_fixup(block.data(), block_size) == 0 &&
                   undo_write(device, block.data(), block_size, at) == static_cast<ssize_t>(block_size);
    post_write_fixup(block.data());
    if (!written) return -1;
    // $BITMAP holds one bit per index block, lowest bit first: block 10 is bit 2 of byte 1. The
    // bitmap is written only when the bit was clear, and a block beyond its end is left unmarked.
    const uint64_t bit = vcn / clusters_per_block;
    if (bitmap && attr_data_size(bitmap) > bit / 8) {
      std::vector<uint8_t> bits(bit / 8 + 1);
      if (read_attribute_content(device, boot, bitmap, bits.data(), bits.size(), 0, verbose) < 0) return -1;
      if (!(bits[bit / 8] >> (bit % 8) & 1)) {
        bits[bit / 8] = static_cast<uint8_t>(bits[bit / 8] | 1 << (bit % 8));
        if (write_attribute_content(device, boot, bitmap, bits.data(), bits.size()) < 1) return -1;
      }
    }
    return 0;
  }
  return -1;
}

}  // namespace

int insert_large_index_entry(int device, const RepairOptions& options, const uint8_t* boot, uint8_t* directory,
                             uint32_t record_size, const uint8_t* key, uint32_t key_length, uint64_t file_record,
                             uint16_t sequence, const std::vector<uint16_t>& upcase) {
  return insert_in_leaf(device, options, boot, directory, record_size, key, key_length, file_record, sequence, upcase);
}

// Picks the insertion path by the root's LARGE_INDEX flag. root_changed becomes true only when the
// entry went into the root, which tells the caller that the record in memory has to be written; on
// the leaf path the block has been written already. A duplicate name gives -1 on both paths.
int insert_index_entry_in_order(int device, const RepairOptions& options, const uint8_t* boot, uint8_t* directory,
                                uint32_t record_size, const uint8_t* key, uint32_t key_length, uint64_t file_record,
                                uint16_t sequence, const std::vector<uint16_t>& upcase, bool* root_changed) {
  *root_changed = false;
  uint8_t* root = find_i30_attribute(directory, record_size, attr_index_root, false);
  if (!root || attr_value_length(root) < 32) return -1;
  if (!(get_u32(resident_value(root) + 16 + 12) & large_index)) {
    if (insert_in_root(directory, record_size, key, key_length, file_record, sequence, upcase, options.verbose) != 0)
      return -1;
    *root_changed = true;
    return 0;
  }
  return insert_in_leaf(device, options, boot, directory, record_size, key, key_length, file_record, sequence, upcase);
}

}  // namespace ntfsmend
