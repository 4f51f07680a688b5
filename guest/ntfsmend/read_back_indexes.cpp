// Every folder's $I30 index walked down from its root as a driver lists it: each block reached once,
// keys in collation order and between their parent's, each entry's record carrying that name under
// that folder, the index bitmap equal to the blocks reached; then every name a record carries must be
// one that its folder lists, and every file reachable from the root.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/file_records.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/name_collation.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"
#include "guest/ntfsmend/read_back_state.hpp"

namespace ntfsmend {
namespace {

// Bounds the recursion between walk_node and descend; the root node is at depth 0.
constexpr int max_index_depth = 32;
constexpr uint32_t node_header_size = 16;
constexpr uint32_t index_block_header = 0x18;
// Bytes of a $FILE_NAME value before its name. The name's length in UTF-16 units is at 0x40, its
// name space at 0x41.
constexpr uint32_t file_name_key_min = 0x42;
constexpr uint64_t first_user_record = 16;
constexpr uint8_t dos_name_space = 2;
constexpr uint32_t key_is_folder = 0x10000000;  // in a $FILE_NAME's file attributes

// A view into a node's bytes that owns nothing and holds only while that node's buffer lives. A
// null name means no key, which walk_node takes as an open bound.
struct Key {
  const uint16_t* name = nullptr;
  uint32_t length = 0;
};

// Checks one index of one file. walk starts at the root's node; walk_node and descend then call
// each other down the tree, marking blocks in reached_, and check_entry puts what a name entry
// leads to in rb.entries. The root, pieces and bitmap point into the caller's record buffers,
// which must outlive the walk.
class FolderWalk {
 public:
  // allocation: the pieces of the index allocation, in whichever records hold them (the first one
  // at VCN 0); empty for a small index.
  // names: a folder's $I30, whose keys are file names; any other index is read for its structure only.
  FolderWalk(ReadBack& rb, uint64_t folder, uint8_t* root, std::vector<const uint8_t*> allocation,
             const uint8_t* bitmap, bool names)
      : rb_(rb), folder_(folder), root_(root), pieces_(std::move(allocation)), bitmap_(bitmap), names_(names) {
    // The piece at VCN 0 carries the sizes of the whole allocation, so the block count is taken
    // from it.
    for (const uint8_t* piece : pieces_)
      if (attr_lowest_vcn(piece) == 0) allocation_ = piece;
    where_ = "folder " + str(folder);
  }

  void walk() {
    const uint8_t* value = resident_value(root_);
    const uint32_t value_length = attr_value_length(root_);
    // The length goes first: 0x20 bytes are the 16 before the node header and the header itself,
    // so the fixed fields read below lie inside the value.
    if (value_length < 0x20 || (names_ && (get_u32(value) != attr_file_name || get_u32(value + 4) != 1))) {
      rb_.fault(where_ + "'s index root is not a file-name index");
      return;
    }
    block_size_ = get_u32(value + 8);
    const uint32_t cs = rb_.volume.cluster_size;
    // A power of two shares no bit with the number below it: 4,096 & 4,095 is 0, while 3,000 &
    // 2,999 is not.
    if (block_size_ < 512 || block_size_ > max_index_block_size || (block_size_ & (block_size_ - 1)) != 0) {
      rb_.fault(where_ + "'s index block size is " + str(block_size_));
      return;
    }
    // Blocks smaller than a cluster are numbered in 512-byte units. With 4,096-byte blocks, block
    // 1 is VCN 8 on 65,536-byte clusters, but VCN 1 on 4,096-byte clusters.
    vcn_unit_ = block_size_ >= cs ? cs : 512;
    if (!pieces_.empty() && !allocation_) {
      rb_.fault(where_ + "'s index allocation has no first piece");
      return;
    }
    if (allocation_) {
      blocks_ = attr_data_size(allocation_) / block_size_;
      std::vector<uint8_t>(blocks_, 0).swap(reached_);
      if (!load_bitmap()) return;
    }
    walk_node(value + 0x10, value_length - 0x10, Key{}, Key{}, 0, "its index root");
    // The other half of the bitmap comparison: descend tells of blocks reached but free, this of
    // blocks in use but not reached. When a node could not be read, the blocks in use below it
    // show up here too.
    for (uint64_t b = 0; b < blocks_; ++b) {
      const bool marked = b / 8 < bitmap_bytes_.size() && (bitmap_bytes_[b / 8] >> (b % 8) & 1);
      if (marked && !reached_[b]) rb_.fault(where_ + "'s index block " + str(b) + " is in use but no entry leads to it");
    }
  }

 private:
  bool load_bitmap() {
    if (!bitmap_) {
      rb_.fault(where_ + " has index blocks but no index bitmap");
      return false;
    }
    const uint64_t size = attr_is_non_resident(bitmap_) ? attr_data_size(bitmap_) : attr_value_length(bitmap_);
    // One bit per block: a 1-byte bitmap covers 8 blocks, so with 9 it fails. The size limit also
    // holds before the buffer is allocated.
    if (size > max_attribute_list_size || size * 8 < blocks_) {
      rb_.fault(where_ + "'s index bitmap does not cover its blocks");
      return false;
    }
    bitmap_bytes_.assign(size, 0);
    const int got = attr_is_non_resident(bitmap_)
                        ? read_attribute_content(rb_.device, rb_.volume.boot, bitmap_, bitmap_bytes_.data(), size,
                                                 rb_.volume.clusters, false)
                        : read_attribute_value(rb_.device, rb_.volume.boot, bitmap_, bitmap_bytes_.data(), size,
                                               rb_.volume.clusters, false);
    if (got != static_cast<int>(size)) {
      rb_.fault(where_ + "'s index bitmap cannot be read");
      return false;
    }
    return true;
  }

  int collate(const Key& a, const Key& b) { return collate_file_names(a.name, a.length, b.name, b.length, rb_.upcase); }

  // One node: its entries in order, between low and high (null name: open), each child below it.
  void walk_node(const uint8_t* header, uint32_t room, Key low, Key high, int depth, const std::string& node) {
    // Offsets count from the node header, not from the block. room is what the buffer holds from
    // there, and length must fit in it before an entry is read.
    const uint32_t first = get_u32(header), length = get_u32(header + 4);
    if (room < node_header_size || first < node_header_size || first % 8 != 0 || length > room || first >= length) {
      rb_.fault(where_ + ": " + node + " has a header that does not fit");
      return;
    }
    // Starting from low holds the first entry to the parent's key before this node.
    Key previous = low;
    for (uint32_t at = first;;) {
      const uint8_t* e = header + at;
      // An entry that does not read ends the node, since the next one is found only through this
      // one's length.
      if (at + index_entry_header_size > length || get_u16(e + 8) < index_entry_header_size ||
          get_u16(e + 8) % 8 != 0 || at + get_u16(e + 8) > length) {
        rb_.fault(where_ + ": " + node + "'s entry at byte " + str(at) + " does not read");
        return;
      }
      const uint16_t entry_length = get_u16(e + 8), key_length = get_u16(e + 10), flags = get_u16(e + 12);
      const bool child = flags & index_entry_has_sub_node;
      // A child's VCN takes the last 8 bytes of the entry, behind the key, so those must fit as
      // well.
      if (index_entry_header_size + key_length + (child ? 8u : 0u) > entry_length) {
        rb_.fault(where_ + ": " + node + "'s entry at byte " + str(at) + " is shorter than its key");
        return;
      }
      Key key;
      if (!(flags & index_entry_is_last) && names_) {
        const uint8_t* k = e + index_entry_header_size;
        // k[0x40] is read only once the key is known to hold 0x42 bytes. A name of 5 units needs
        // 66 + 10 = 76.
        if (key_length < file_name_key_min || file_name_key_min + 2u * k[0x40] > key_length) {
          rb_.fault(where_ + ": " + node + "'s entry at byte " + str(at) + " holds no whole name");
          return;
        }
        key = Key{reinterpret_cast<const uint16_t*>(k + file_name_key_min), k[0x40]};
        // Equal neighbours pass. A key out of order is told, but its record is still checked and
        // the walk goes on.
        if ((previous.name && collate(previous, key) > 0) || (high.name && collate(key, high) > 0))
          rb_.fault(where_ + ": " + node + "'s entry " + text(key) + " is out of collation order");
        check_entry(get_u64(e), k, key);
      }
      if (child) {
        if (depth >= max_index_depth) {
          rb_.fault(where_ + "'s index is deeper than " + str(max_index_depth));
          return;
        }
        // A child's keys belong between the previous key and this one. With entries A, M and the
        // last one in the root, the children range up to A, from A to M, and from M on; the last
        // entry has no key, so its child takes the node's own upper bound.
        descend(get_u64(e + entry_length - 8), previous, key.name ? key : high, depth + 1);
      }
      // The last entry may have a child too, so the loop ends only after that was followed.
      if (flags & index_entry_is_last) return;
      previous = key;
      at += entry_length;
    }
  }

  void descend(uint64_t vcn, Key low, Key high, int depth) {
    const std::string node = "index block at VCN " + str(vcn);
    const uint64_t byte = vcn * vcn_unit_;
    // The VCN must fall on a block boundary: with 4,096-byte blocks and 512-byte units, VCN 9 is
    // byte 4,608 and fails.
    if (!allocation_ || byte % block_size_ != 0 || byte / block_size_ >= blocks_) {
      rb_.fault(where_ + ": an entry leads to " + node + ", which the folder does not have");
      return;
    }
    const uint64_t block = byte / block_size_;
    // A second arrival is told and not walked again, so an entry leading back to a block above it
    // does not send the walk round in a circle.
    if (reached_[block]++) {
      rb_.fault(where_ + ": " + node + " is reached twice");
      return;
    }
    if (!(block / 8 < bitmap_bytes_.size() && (bitmap_bytes_[block / 8] >> (block % 8) & 1)))
      rb_.fault(where_ + ": " + node + " is free in the index bitmap");
    // This buffer lives until the recursion below returns, because the bounds passed down point
    // into it.
    std::vector<uint8_t> bytes(block_size_);
    // The fix-ups go before the contents are used: until then the end of each sector holds check
    // values instead of its data.
    if (!read_block(byte, bytes.data()) || post_read_fixup(bytes.data(), block_size_, false) != 0 || std::memcmp(bytes.data(), "INDX", 4) != 0) {
      rb_.fault(where_ + ": " + node + " does not read (fix-ups or signature)");
      return;
    }
    if (get_u64(bytes.data() + 0x10) != vcn) rb_.fault(where_ + ": " + node + " says it is at VCN " + str(get_u64(bytes.data() + 0x10)));
    walk_node(bytes.data() + index_block_header, block_size_ - index_block_header, low, high, depth, node);
  }

  // Reads the block at this byte of the allocation, cluster by cluster through whichever piece maps it.
  bool read_block(uint64_t byte, uint8_t* out) {
    // A block may span clusters in different runs or pieces: 4,096 bytes take four reads on
    // 1,024-byte clusters and one on larger clusters that hold the block whole.
    const uint32_t cs = rb_.volume.cluster_size;
    for (uint32_t done = 0; done < block_size_;) {
      const uint64_t at = byte + done, vcn = at / cs;
      const uint32_t chunk = std::min<uint32_t>(block_size_ - done, cs - static_cast<uint32_t>(at % cs));
      const uint8_t* piece = nullptr;
      for (const uint8_t* p : pieces_)
        if (attr_lowest_vcn(p) <= vcn && vcn <= attr_highest_vcn(p)) piece = p;
      int64_t lcn = 0;
      bool sparse = false;
      // A piece's runs start at its own lowest VCN, so VCN 10 in a piece from 8 is looked up as 2.
      // A hole, an unmapped VCN or a cluster past the volume's end fails the whole block.
      if (!piece || vcn_to_lcn(piece, vcn - attr_lowest_vcn(piece), &lcn, &sparse) != 0 || sparse || lcn < 0 ||
          static_cast<uint64_t>(lcn) >= rb_.volume.clusters ||
          read_exact_at(rb_.device, out + done, chunk, static_cast<off_t>(static_cast<uint64_t>(lcn) * cs + at % cs)) !=
              static_cast<ssize_t>(chunk))
        return false;
      done += chunk;
    }
    return true;
  }

  // The entry's record carries this name under this folder, with the sequence the entry gives.
  void check_entry(uint64_t reference, const uint8_t* key_value, const Key& key) {
    const uint64_t n = reference & reference_record_mask;
    const std::string entry = where_ + "'s entry " + text(key);
    // The number is held against rb.records first, because it comes from the disk and indexes
    // rb.record.
    if (n >= rb_.records || !rb_.record[n].in_use) {
      rb_.fault(entry + " leads to record " + str(n) + ", which is not in use");
      return;
    }
    const RecordReading& r = rb_.record[n];
    if (r.base != 0) {
      rb_.fault(entry + " leads to extension record " + str(n));
      return;
    }
    // A record's sequence changes when it is reused, so a mismatch marks an entry left from an
    // earlier file. The returns up to here add nothing to rb.entries, so the record may be told
    // again as unlisted or unreached.
    if (static_cast<uint16_t>(reference >> 48) != r.sequence) {
      rb_.fault(entry + " names record " + str(n) + " with sequence " + str(reference >> 48) + ", the record has " +
                str(r.sequence));
      return;
    }
    // Rebuilds the parent reference a matching name would hold: folder 5 with sequence 5 gives
    // 0x0005000000000005. The name is copied because the key's buffer does not last.
    CarriedName name{folder_ | uint64_t{rb_.record[folder_].sequence} << 48, key_value[0x41],
                     std::u16string(key.length, u'\0')};
    if (key.length) std::memcpy(name.name.data(), key.name, 2u * key.length);
    bool carried = false;
    for (const CarriedName& c : r.names) carried = carried || c.same_place(name);
    if (!carried) rb_.fault(entry + ": record " + str(n) + " carries no such name in this folder");
    // A driver lists an entry as a folder or a file by the key's own attributes.
    if (((get_u32(key_value + 0x38) & key_is_folder) != 0) != r.directory)
      rb_.fault(entry + (r.directory ? " calls a folder a file" : " calls a file a folder"));
    // Recorded even when the name did not match: the entry still leads to the record when the tree
    // is searched from the root.
    rb_.entries.emplace(n, std::make_pair(folder_, std::move(name)));
  }

  static std::string text(const Key& key) {
    std::string out = "\"";
    // Caps the length and turns all but printable ASCII into '?', so a damaged name cannot garble
    // the output.
    for (uint32_t i = 0; i < key.length && i < 64; ++i) {
      const uint16_t c = get_u16(reinterpret_cast<const uint8_t*>(key.name + i));
      out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    }
    return out + "\"";
  }

  ReadBack& rb_;
  uint64_t folder_;
  uint8_t* root_;
  std::vector<const uint8_t*> pieces_;
  const uint8_t* allocation_ = nullptr;
  const uint8_t* bitmap_;
  std::string where_;
  uint32_t block_size_ = 0, vcn_unit_ = 0;
  uint64_t blocks_ = 0;
  std::vector<uint8_t> reached_, bitmap_bytes_;
  bool names_;
};

// The attributes of one type and name in a file's records.
std::vector<uint8_t*> attributes_named(std::vector<HeldRecord>& held, uint32_t rs, uint32_t type, const uint8_t* name,
                                       uint8_t name_length) {
  // One attribute can be split over several records, hence a list. The pointers lead into held,
  // which must not change while they are in use.
  std::vector<uint8_t*> found;
  for (HeldRecord& h : held) {
    AttributeWalk walk = attribute_walk_begin(h.bytes.data(), rs);
    while (uint8_t* a = next_attribute(walk))
      if (attr_type(a) == type && attr_name_length(a) == name_length &&
          (name_length == 0 || std::memcmp(a + attr_name_offset(a), name, 2u * name_length) == 0))
        found.push_back(a);
  }
  return found;
}

}  // namespace

// Walks the indexes to fill rb.entries, holds the carried names against it, then searches down
// from the root. rb.records, rb.runs and rb.record must be filled before.
void read_back_indexes(ReadBack& rb) {
  const uint32_t rs = rb.volume.record_size;
  // Without the case table names cannot be put in order. Returning here also skips the later
  // passes, which would find rb.entries empty and tell of files as unlisted.
  if (load_upcase(rb.device, rb.volume.boot, rb.runs, rs, &rb.upcase, false) != 0) {
    rb.fault("$UpCase cannot be read, so no folder's order can be");
    return;
  }
  std::vector<uint8_t> record(rs);
  static const char16_t i30[] = u"$I30";
  for (uint64_t n = 0; n < rb.records; ++n) {
    const RecordReading& r = rb.record[n];
    if (!r.in_use || !r.readable || r.base != 0) continue;
    if (!rb.read_record(n, &record)) continue;
    // A file's attributes may lie in its extension records too.
    std::vector<HeldRecord> held = records_of_file(rb.device, rb.volume, rb.runs, n, record.data());
    bool has_i30 = false;
    for (HeldRecord& h : held) {
      AttributeWalk walk = attribute_walk_begin(h.bytes.data(), rs);
      while (uint8_t* root = next_attribute(walk)) {
        if (attr_type(root) != attr_index_root || attr_is_non_resident(root)) continue;
        const uint8_t length = attr_name_length(root);
        if (attr_name_offset(root) + 2u * length > attr_length(root)) continue;
        std::vector<uint8_t> name(root + attr_name_offset(root), root + attr_name_offset(root) + 2u * length);
        // Four UTF-16 units are 8 bytes. Indexes of other names are walked too, but without
        // looking at their keys.
        const bool names = length == 4 && std::memcmp(name.data(), i30, 8) == 0;
        has_i30 = has_i30 || names;
        std::vector<uint8_t*> found = attributes_named(held, rs, attr_index_allocation, name.data(), length);
        std::vector<const uint8_t*> pieces;
        for (uint8_t* a : found)
          if (attr_is_non_resident(a)) pieces.push_back(a);
        std::vector<uint8_t*> bitmaps = attributes_named(held, rs, attr_bitmap, name.data(), length);
        // A missing bitmap goes in as null, which is a fault only when the index has an
        // allocation.
        FolderWalk(rb, n, root, std::move(pieces), bitmaps.empty() ? nullptr : bitmaps.front(), names).walk();
      }
    }
    if (r.directory && !has_i30) rb.fault("folder " + str(n) + " has no index root");
  }
  // Each name a file carries is one its folder lists, and each file is reached from the root.
  for (uint64_t n = first_user_record; n < rb.records; ++n) {
    const RecordReading& r = rb.record[n];
    if (!r.in_use || r.base != 0) continue;
    for (const CarriedName& name : r.names) {
      // A short name is a second name of a long one; without its entry the file still reads.
      if (name.name_space == dos_name_space) continue;
      bool listed = false;
      // entries is keyed by the record led to, so this range holds the places where n is listed.
      auto [from, to] = rb.entries.equal_range(n);
      for (auto it = from; it != to && !listed; ++it) listed = it->second.second.same_place(name);
      if (!listed)
        rb.fault("record " + str(n) + "'s name in folder " + str(name.parent & reference_record_mask) +
                 " is listed by no entry of that folder");
    }
  }
  std::vector<uint8_t> reached(rb.records, 0);
  std::unordered_multimap<uint64_t, uint64_t> children;
  // Turns the entries round, from record-to-folder into folder-to-record, for the way down the
  // tree.
  for (const auto& [child, entry] : rb.entries) children.emplace(entry.first, child);
  std::deque<uint64_t> next{root_directory_record};
  if (root_directory_record < rb.records) reached[root_directory_record] = 1;
  while (!next.empty()) {
    const uint64_t folder = next.front();
    next.pop_front();
    auto [from, to] = children.equal_range(folder);
    for (auto it = from; it != to; ++it)
      if (it->second < rb.records && !reached[it->second]) {
        // Marked when queued, so a file with several hard links, or a root that lists itself, is
        // not queued again.
        reached[it->second] = 1;
        next.push_back(it->second);
      }
  }
  // What lies under an unreached folder is told as well: if nothing leads to folder 40, a record
  // listed only there is told beside it. Records without names are left out.
  for (uint64_t n = first_user_record; n < rb.records; ++n)
    if (rb.record[n].in_use && rb.record[n].base == 0 && !rb.record[n].names.empty() && !reached[n])
      rb.fault("record " + str(n) + " is reached from the root by no folder");
}

}  // namespace ntfsmend
