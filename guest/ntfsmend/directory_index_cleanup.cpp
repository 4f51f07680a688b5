#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/file_records.hpp"
#include "guest/ntfsmend/index_chain.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_scan.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/record_consistency.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

constexpr uint32_t index_block_header = 24;

// An index header (entries offset, index length, allocated size) that fits in room bytes.
bool header_fits(const uint8_t* header, uint32_t room) {
  return get_u32(header) > 15 && get_u32(header + 4) <= room && get_u32(header + 8) <= room;
}

// Removes stale entries of one node; true when the node changed.
bool clean_node(MftScan& scan, uint8_t* header, const std::vector<uint8_t>& live) {
  int end = remove_stale_index_entry(scan.options, header, get_u32(header), get_u32(header + 4), live.data(),
                                     live.size());
  if (end <= 0) return false;
  put_u32(header + 4, static_cast<uint32_t>(end));
  return true;
}

bool is_live(const std::vector<uint8_t>& live, uint64_t n) {
  return live.empty() || n / 8 >= live.size() || (live[n / 8] >> (n % 8) & 1);
}

// Each entry of one node leads to a record that carries its name in this folder; the entries of free
// records are the cleanup's. Mending takes out an entry without a sub-node that leads to the folder
// itself or to a record read whole without that name: the record it leads to keeps its own entry.
// false when the node's entries could not all be read; *changed when entries were taken out.
bool check_node_names(MftScan& scan, uint64_t dir, uint8_t* header, const std::vector<uint8_t>& live, bool mending,
                      bool* changed) {
  uint32_t end = get_u32(header + 4);
  for (uint32_t at = get_u32(header); at + index_entry_header_size <= end;) {
    uint8_t* e = header + at;
    const uint16_t length = get_u16(e + 8), key_length = get_u16(e + 10), flags = get_u16(e + 12);
    if (flags & index_entry_is_last) return true;
    if (length < index_entry_header_size || length > end - at) return false;
    bool removable = false;
    Damage found = Damage::count;
    if (index_entry_header_size + key_length <= length &&
        !index_entry_matches_record(scan, dir, e, key_length, is_live(live, get_u64(e) & reference_record_mask),
                                    &removable, &found)) {
      if (mending && removable && !(flags & index_entry_has_sub_node)) {
        std::memmove(e, e + length, end - at - length);
        end -= length;
        put_u32(header + 4, end);
        *changed = true;
        printf("[FIX] Folder %llu: that entry was taken out of its index\n", static_cast<unsigned long long>(dir));
        if (found != Damage::count) damage_mended(found);
        continue;
      }
    }
    at += length;
  }
  return false;
}

}  // namespace

void clean_directory_index(MftScan& scan, std::vector<HeldRecord>& held, const std::vector<uint8_t>& live) {
  const RepairOptions& o = scan.options;
  const uint32_t rs = scan.volume.record_size, cs = scan.volume.cluster_size;
  const uint64_t dir = held.front().number;
  const auto nn = static_cast<unsigned long long>(dir);
  const bool cleaning = (o.rebuild_index || o.aggressive) && scan.has_mft_bitmap();
  HeldRecord* root_holder = nullptr;
  uint8_t* root = find_i30_in_records(held, rs, attr_index_root, false, &root_holder);
  if (!root) return;
  const uint32_t value_length = attr_value_length(root);
  uint8_t* value = resident_value(root);
  if (value_length < 32 || get_u32(value) != attr_file_name || !header_fits(value + 16, value_length - 16)) return;
  const bool mending = cleaning && o.fix_mft && !o.dry_run && !scan.damaged;
  bool root_mended = false;
  const bool root_walks = index_chain_walks(value + 16, value_length - 16);
  if (!root_walks) {
    report_damage(Damage::broken_root_chain, nn);
  }
  // Whether every entry of the index was read: only then can a name be missing from it.
  const bool root_whole = root_walks && check_node_names(scan, dir, value + 16, live, mending, &root_mended);
  const bool large = (get_u32(value + 16 + 12) & 0x01) != 0;
  bool whole = root_whole && !large;  // a large index: once its blocks were read
  struct NoteWhole {
    MftScan& scan;
    uint64_t dir;
    const bool& whole;
    ~NoteWhole() {
      if (whole) scan.consistency.whole_folders.insert(dir);
    }
  } note_whole{scan, dir, whole};
  const bool root_cleaned = root_walks && cleaning && clean_node(scan, value + 16, live);
  if (root_mended || root_cleaned) {
    put_u32(value + 16 + 8, get_u32(value + 16 + 4));
    if (o.dry_run) {
      report_damage(Damage::stale_index_entries, nn);
    } else if (write_mft_record(scan.device, scan.volume.boot, scan.runs, root_holder->number, rs,
                                root_holder->bytes.data()) != 0) {
      report_damage(Damage::failed_index_root_write, nn);
    } else if (root_cleaned) {
      printf("[FIX] Removed index entries pointing to free MFT records from record %llu\n", nn);
    }
  }

  const uint32_t block_size = get_u32(value + 8);
  if (block_size == 0 || block_size % 512 != 0 || block_size > max_index_block_size || cs == 0 || block_size % cs != 0)
    return;
  uint8_t* allocation = find_i30_in_records(held, rs, attr_index_allocation, true);
  if (!allocation || block_size > attr_data_size(allocation)) return;
  uint8_t* bitmap_attr = find_i30_in_records(held, rs, attr_bitmap, true);
  // Only what is allocated and mapped by runs is walked: a size beyond it is damage, never a bound.
  const uint64_t data_size = attr_data_size(allocation), allocated = attr_allocated_size(allocation);
  if (data_size > allocated) {
    report_damage(Damage::index_size, nn, static_cast<unsigned long long>(data_size),
                  static_cast<unsigned long long>(allocated));
  }
  const uint64_t blocks =
      std::min({data_size, allocated, attribute_mapped_bytes(scan.volume.boot, allocation)}) / block_size;
  std::vector<uint8_t> old_bits, new_bits;
  if (!bitmap_attr) {
    // A small index keeps its bitmap resident: read below.
    if (o.verbose) printf("[INFO] No non-resident $I30 bitmap for record %llu\n", nn);
  } else {
    uint64_t wanted = (blocks + 7) / 8, have = attr_data_size(bitmap_attr);
    // Blocks past its end keep no bit; they are read all the same.
    if (have < wanted && o.verbose)
      printf("[INFO] $I30 bitmap holds %llu of %llu bytes for record %llu\n", static_cast<unsigned long long>(have),
             static_cast<unsigned long long>(wanted), nn);
    new_bits.assign(std::min(wanted, have), 0);
    old_bits.assign(new_bits.size(), 0);
    if (read_attribute_content(scan.device, scan.volume.boot, bitmap_attr, old_bits.data(), old_bits.size(),
                               scan.clusters, o.verbose) < 0)
      old_bits.assign(new_bits.size(), 0xFF);
  }
  // The blocks the index says it uses, from its $BITMAP whether resident or not.
  std::vector<uint8_t> used = old_bits;
  if (uint8_t* resident = bitmap_attr ? nullptr : find_i30_in_records(held, rs, attr_bitmap, false))
    used.assign(resident_value(resident), resident_value(resident) + attr_value_length(resident));

  std::vector<uint8_t> block(block_size);
  if (large) whole = root_whole;  // each block in use that cannot be read says otherwise
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t vcn = i * block_size / cs;
    // A block that cannot be read or checked keeps the bit it had: its entries may still be live.
    bool valid = false;
    int64_t lcn = 0;
    bool sparse = false;
    uint64_t left = 0;
    // A block written back must lie whole in its run and inside the volume; one that does not is only read.
    if (vcn_to_lcn_span(allocation, vcn, &lcn, &sparse, &left) == 0) {
      const bool writable = !sparse && clusters_in_run_and_volume(allocation, vcn, block_size / cs, scan.clusters, &lcn);
      off_t at = static_cast<off_t>(lcn) * cs;
      bool read = sparse ? (std::memset(block.data(), 0, block_size), true)
                         : read_exact_at(scan.device, block.data(), block_size, at) == static_cast<ssize_t>(block_size);
      if (read && post_read_fixup(block.data(), block_size, o.verbose) == 0 && std::memcmp(block.data(), "INDX", 4) == 0) {
        bool vcn_fixed = false;
        if (const uint64_t said = get_u64(block.data() + 16); said != vcn) {
          // A sound block at another block's place (a misdirected write): the names that belong here are hidden.
          report_damage(Damage::index_block_elsewhere, nn, static_cast<unsigned long long>(i),
                        static_cast<unsigned long long>(said));
          if (cleaning && o.aggressive && !o.dry_run) {
            put_u64(block.data() + 16, vcn);
            vcn_fixed = true;
          }
        }
        uint8_t* header = block.data() + index_block_header;
        if (header_fits(header, block_size - index_block_header) &&
            !index_chain_walks(header, block_size - index_block_header)) {
          // Its bit stays; nothing is written into it, since its entries' places are unknown.
          valid = true;
          whole = false;
          report_damage(Damage::broken_block_chain, nn, static_cast<unsigned long long>(i));
        } else if (header_fits(header, block_size - index_block_header)) {
          valid = true;
          bool mended = false;
          if (!check_node_names(scan, dir, header, live, mending, &mended)) whole = false;
          const bool cleaned = cleaning && clean_node(scan, header, live);
          if (cleaned && o.dry_run) report_damage(Damage::stale_index_entries, nn);
          if ((cleaned || mended || vcn_fixed) && !o.dry_run && !sparse) {
            bool written = writable && pre_write_fixup(block.data(), block_size) == 0 &&
                           undo_write(scan.device, block.data(), block_size, at) == static_cast<ssize_t>(block_size);
            if (writable) post_write_fixup(block.data());
            if (!written) {
              report_damage(Damage::failed_index_block_write, nn);
            } else {
              if (cleaned) printf("[FIX] Removed index entries pointing to free MFT records from record %llu\n", nn);
              if (vcn_fixed)
                printf("[FIX] Record %llu: index block %llu given its own VCN\n", nn, static_cast<unsigned long long>(i));
            }
          }
        }
      }
      if (read && !valid && i / 8 < used.size() && (used[i / 8] >> (i % 8) & 1)) {
        // A block in use that no reader accepts hides the names in it; only a rebuild of the index mends that.
        report_damage(Damage::damaged_index_block, nn, static_cast<unsigned long long>(i));
      }
    }
    if (!valid && i / 8 < used.size() && (used[i / 8] >> (i % 8) & 1)) whole = false;
    if (i / 8 < new_bits.size() && (valid || (old_bits[i / 8] >> (i % 8) & 1)))
      new_bits[i / 8] = static_cast<uint8_t>(new_bits[i / 8] | 1 << (i % 8));
  }
  // Written only when it changed: a healthy index costs no write.
  if (!cleaning || new_bits.empty() || new_bits == old_bits) return;
  if (o.dry_run) {
    if (o.verbose) printf("DRY RUN: Would update $I30 bitmap for record %llu\n", nn);
    return;
  }
  if (write_attribute_content(scan.device, scan.volume.boot, bitmap_attr, new_bits.data(), new_bits.size()) < 1) {
    report_damage(Damage::failed_index_bitmap_write, nn);
  } else if (o.verbose) {
    printf("[FIX] Updated $I30 bitmap for record %llu\n", nn);
  }
}

}  // namespace ntfsmend
