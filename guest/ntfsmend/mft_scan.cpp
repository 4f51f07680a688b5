/*
 * Walks the $MFT once, hands the records it reaches to check_mft_record, and then settles what can
 * be judged only after that pass: the $MFT bitmap, stale records, orphans, directory entries and
 * the volume bitmap. scan_mft builds one MftScan that the steps share; a Visitor feeds it records
 * in cluster chunks, or one by one when a record is larger than a cluster. The first pass leaves
 * lists of record numbers, and the settling steps read those records again. Their order matters,
 * because each one works on the bitmap and lists as the earlier ones left them. Damage met in the
 * first pass makes the later steps keep what they would otherwise clear.
 */
#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <new>
#include <unistd.h>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_allocation.hpp"
#include "guest/ntfsmend/mft_read_cache.hpp"
#include "guest/ntfsmend/mft_scan.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/progress_bar.hpp"
#include "guest/ntfsmend/record_consistency.hpp"

namespace ntfsmend {
namespace {

// Bytes read from the $MFT at once: whole clusters, far fewer reads than one per cluster.
constexpr uint64_t read_chunk = 1 << 20;

// Takes records from either walk and checks each number once. visited holds one bit per record,
// because fragments may overlap and bring the same number twice; the first copy met is the one
// that is checked.
struct Visitor {
  MftScan& scan;
  std::vector<uint8_t> visited;
  std::vector<uint8_t> record;

  // false once the record numbers reach the total.
  bool visit(uint64_t n, const uint8_t* bytes) {
    // This bound also keeps visited[n / 8] in range: visited is sized for the same lowered total
    // that scan_mft sets during the walk.
    if (n >= scan.total_records) return false;
    // A repeated number is skipped, but the walk goes on. Record 10, for example, is bit 2 of byte
    // 1.
    if (visited[n / 8] >> (n % 8) & 1) return true;
    visited[n / 8] = static_cast<uint8_t>(visited[n / 8] | 1 << (n % 8));
    // Counted before the bytes are looked at: an unreadable record was still reached, so it counts
    // as damage and does not make the scan incomplete.
    ++scan.counts.scanned;
    if (n % 100 == 0) progress_bar(n, scan.total_records);
    if (!bytes) {
      count_damage(Damage::unreadable_record);
      return true;
    }
    // check_mft_record applies the fixups in place, so it gets a private copy and the caller's
    // buffer stays as it was read.
    std::copy(bytes, bytes + scan.volume.record_size, record.begin());
    check_mft_record(scan, record.data(), n);
    return true;
  }
};

// The walk for records larger than a cluster, where the cluster walk would get 0 records per
// cluster. With 512-byte clusters and 1024-byte records, each record takes two clusters and is
// found by its own offset.
void scan_record_by_record(MftScan& scan, Visitor& visitor) {
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> bytes(rs);
  for (uint64_t n = 0; n < scan.total_records; ++n) {
    uint64_t offset = 0;
    // A record that has no offset in the runs, or that is read short, goes to visit as null and is
    // counted there; the loop carries on with the next one.
    bool read = mft_record_offset(scan.volume.boot, scan.runs, n, rs, &offset) == 0 &&
                read_exact_at(scan.device, bytes.data(), rs, static_cast<off_t>(offset)) == static_cast<ssize_t>(rs);
    visitor.visit(n, read ? bytes.data() : nullptr);
  }
}

// false when the scan had to stop early.
bool scan_cluster_by_cluster(MftScan& scan, Visitor& visitor) {
  const RepairOptions& o = scan.options;
  // At least 1, since scan_mft sends volumes with clusters smaller than a record to the other
  // walk. Clusters of 4096 bytes and records of 1024 give 4.
  const uint64_t cs = scan.volume.cluster_size, per_cluster = cs / scan.volume.record_size;
  for (const auto& f : scan.runs) {
    const auto& pairs = f.mapping_pairs;
    uint64_t vcn = f.lowest_vcn;
    // Run lists store each LCN as a difference from the run before, so lcn lives across the loop's
    // turns and starts from 0 again for every fragment.
    int64_t lcn = 0, length = 0;
    bool sparse = false;
    size_t at = 0;
    // A result of 0 or less ends this fragment and the next one follows. at moves by the bytes
    // decoded and vcn by the run's length, sparse runs included, so record numbers stay right
    // after a hole.
    for (int used; (used = decode_mapping_pair(pairs.data() + at, pairs.size() - at, &lcn, &length, &sparse)) > 0;
         at += static_cast<size_t>(used), vcn += static_cast<uint64_t>(length)) {
      // The cast turns a negative LCN into a huge number, so this one comparison catches both ends
      // of the range.
      const bool out_of_range = !sparse && static_cast<uint64_t>(lcn) >= scan.clusters;
      if (out_of_range && o.verbose) {
        printf("\n⚠ Note: LCN 0x%llx at VCN %llu is outside current disk range (%llu clusters)\n",
               static_cast<unsigned long long>(lcn), static_cast<unsigned long long>(vcn),
               static_cast<unsigned long long>(scan.clusters));
        printf("  Will skip reading but continue scanning.\n");
      }
      if (o.verbose) {
        printf("Processing run: VCN=%llu, LCN=0x%llx, Length=%lld clusters, Sparse=%d\n",
               static_cast<unsigned long long>(vcn), static_cast<unsigned long long>(lcn),
               static_cast<long long>(length), sparse ? 1 : 0);
        if (!sparse)
          printf("\nProcessing run: VCN=%llu, LCN=0x%llx, Length=%lld clusters (%llu records)\n",
                 static_cast<unsigned long long>(vcn), static_cast<unsigned long long>(lcn),
                 static_cast<long long>(length), static_cast<unsigned long long>(length) * per_cluster);
      } else if (vcn != 0 && vcn % 50000 == 0) {
        printf("\n[Progress] VCN=%llu, LCN=0x%llx\n", static_cast<unsigned long long>(vcn),
               static_cast<unsigned long long>(lcn));
      }
      // Marked before the read, so that the $MFT's own clusters count as used even where they
      // cannot be read.
      if (!sparse && !out_of_range) scan.mark_clusters(static_cast<uint64_t>(lcn), static_cast<uint64_t>(length));

      const auto count = static_cast<uint64_t>(length);
      // Clusters of 4096 bytes give 256 per chunk; a cluster larger than read_chunk still gives 1,
      // without which the loop below would not advance.
      const uint64_t chunk_clusters = std::max<uint64_t>(1, read_chunk / cs);
      // A short run gets a buffer of its own size: 10 clusters of 4096 bytes take 40960 bytes. The
      // nothrow form turns a failed allocation into a stopped scan instead of an exception.
      std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[std::min(count, chunk_clusters) * cs]);
      if (!chunk) {
        printf("Error: Failed to allocate cluster buffer.\n");
        progress_bar(scan.total_records, scan.total_records);
        return false;
      }
      for (uint64_t k = 0; k < count;) {
        const uint64_t take = std::min(count - k, chunk_clusters);
        uint64_t readable = 0;  // clusters of this chunk that were read whole
        if (!sparse && !out_of_range) {
          uint64_t first = static_cast<uint64_t>(lcn) + k;
          uint64_t in_volume = std::min(take, scan.clusters - first);
          const size_t want = static_cast<size_t>(in_volume * cs);
          // A cache hit stands for the whole request; otherwise the device is read and may return
          // less.
          ssize_t got = read_through_mft_cache(scan.device, static_cast<off_t>(first * cs), want, chunk.get(), want)
                            ? static_cast<ssize_t>(want)
                            : read_exact_at(scan.device, chunk.get(), want, static_cast<off_t>(first * cs));
          // Only whole clusters count: 10000 bytes read with 4096-byte clusters give 2, and a
          // failed read gives 0.
          readable = got < 0 ? 0 : static_cast<uint64_t>(got) / cs;
          if (readable < take)
            printf("\nWarning: Failed to read MFT cluster at LCN %lld (read %zd bytes)\n",
                   static_cast<long long>(first + readable), got < 0 ? got : got - static_cast<ssize_t>(readable * cs));
        }
        // Runs over the full take, not just the readable part. Clusters that are sparse, out of
        // range or unread still pass their record numbers to visit, with null, so they are counted
        // as unreadable and not as unreached.
        for (uint64_t c = 0; c < take; ++c) {
          if (o.verbose && (k + c) != 0 && (k + c) % 1000 == 0)
            printf("  Processed %lld/%lld clusters in this run...\n", static_cast<long long>(k + c),
                   static_cast<long long>(count));
          for (uint64_t j = 0; j < per_cluster; ++j) {
            const uint8_t* bytes = c < readable ? chunk.get() + c * cs + j * scan.volume.record_size : nullptr;
            // The record number follows from the place in the $MFT: VCN 35 with 4 records per
            // cluster and j = 1 is record 141. A false from visit means the total was reached,
            // which is a normal end, hence true.
            if (!visitor.visit((vcn + k + c) * per_cluster + j, bytes)) return true;
          }
        }
        k += take;
      }
    }
  }
  return true;
}

// Records the bitmap calls free though they are in use: resurrected, freed when proven stale, or
// left as they are when nothing proves where they belong.
void settle_unallocated(MftScan& scan, AllocationPlan& plan, bool damaged) {
  const uint32_t rs = scan.volume.record_size;
  const RepairOptions& o = scan.options;
  std::vector<uint8_t> record(rs);
  // Sorts the collected records into the groups read below, so it has to come before the loops.
  plan.settle(&scan.unallocated);
  // Every loop shares this one buffer, so a record's bytes last only until the next read. A record
  // that cannot be read again is passed over and its bit stays as it was.
  auto read = [&](uint64_t n) {
    return read_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data(), false) == 0;
  };
  for (uint64_t n : plan.resurrected()) {
    if (!read(n)) continue;
    scan.set_mft_bit(n);
    if (o.verbose)
      printf("[FIX] Record %llu: Resurrected (Bitmap FREE but Parent ALLOCATED)\n", static_cast<unsigned long long>(n));
    // A record that is allocated again needs its clusters in used_clusters before
    // verify_volume_bitmap makes its comparison.
    check_record_runs(scan, record.data(), n);
    uint32_t length = 0;
    // Extension records carry a base reference other than 0 and have no path of their own, so only
    // named base records go on to settle_orphans.
    if (record_base_reference(record.data()) == 0 && record_file_name(record.data(), rs, &length))
      scan.orphan_candidates.push_back(n);
  }
  // Files whose folders are gone, and which orphan recovery did not link: kept allocated, so that no
  // file it reported is lost; they remain orphans.
  for (uint64_t n : plan.orphaned()) {
    if (!read(n)) continue;
    scan.set_mft_bit(n);
    report_damage(Damage::orphaned_unallocated, static_cast<unsigned long long>(n));
    check_record_runs(scan, record.data(), n);
    // Added without a test for a name; settle_orphans skips those that have none.
    scan.orphan_candidates.push_back(n);
  }
  for (uint64_t n : plan.undecided()) {
    if (!read(n)) continue;
    // The bit in scan.mft_bitmap stays clear. clean_directories sets it in its own copy only, so
    // that entries naming this record survive.
    report_damage(Damage::undecided_record, static_cast<unsigned long long>(n));
    check_record_runs(scan, record.data(), n);  // its clusters stay taken
  }
  for (uint64_t n : plan.stale()) {
    const auto nn = static_cast<unsigned long long>(n);
    if (!read(n)) continue;
    if (o.verbose) printf("[INFO] Record %llu: Stale MFT record (Bitmap FREE, Parent FREE/Missing). Skipping.\n", nn);
    // Without the fix option, or in a dry run, the stale record stays on the device as it is.
    if (!o.fix_mft || o.dry_run) continue;
    if (damaged) {
      // Damage elsewhere may hide this record's parent: it keeps its in-use flag.
      report_damage(Damage::stale_record_kept, nn);
      continue;
    }
    // 0x16 is the flags field of a record header. Only the in-use bit goes: flags of 3, an in-use
    // directory, become 2, and the rest of the record is kept.
    put_u16(record.data() + 0x16, static_cast<uint16_t>(record_flags(record.data()) & ~record_in_use));
    if (write_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data()) == 0) {
      if (o.verbose) printf("[FIX] Record %llu: Cleaned up stale record\n", nn);
    } else {
      report_damage(Damage::failed_write, nn);
    }
  }
}

// Orphans are judged by their parent record itself, with the bitmap as the scan settled it.
void settle_orphans(MftScan& scan, AllocationPlan& plan) {
  const RepairOptions& o = scan.options;
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs);
  // The list holds the first pass's finds followed by those settle_unallocated added; sorting has
  // them read and reported in record order.
  std::sort(scan.orphan_candidates.begin(), scan.orphan_candidates.end());
  for (uint64_t n : scan.orphan_candidates) {
    const auto nn = static_cast<unsigned long long>(n);
    if (read_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data(), false) != 0) continue;
    uint32_t length = 0;
    const uint8_t* name = record_file_name(record.data(), rs, &length);
    // Without a name there is no parent reference to judge, so such a record is not called an
    // orphan.
    if (!name || !plan.parent_gone(n, name, length)) continue;
    // The name value begins with the parent's reference, whose upper 16 bits are a sequence
    // number. The mask drops them: 0x0003000000000005 names record 5.
    const auto parent = static_cast<unsigned long long>(get_u64(name) & reference_record_mask);
    report_damage(Damage::orphan_file, nn, parent);
    // Added before any repair is tried, so that each early continue below leaves the folder listed
    // for clean_directories. A successful link removes this same entry, still the last one.
    scan.orphan_parents.push_back(parent);
    if (!o.fix_mft || o.dry_run) continue;
    // Linking into the root directory changes that directory, so it needs the aggressive option;
    // otherwise the orphan is reported as kept.
    if (!o.aggressive) {
      report_damage(Damage::orphan_kept, nn, parent);
      continue;
    }
    if (reattach_orphan_to_root(scan.device, o, scan.volume.boot, scan.runs, record.data(), rs, n) != 0) {
      report_damage(Damage::orphan_not_reattached, nn);
      continue;
    }
    scan.set_mft_bit(n);
    scan.orphan_parents.pop_back();  // linked: its folder's entry is no longer its path
    if (o.verbose) printf("[FIX] Record %llu: Reattached orphan to root directory\n", nn);
  }
}

// A record of zeros holds no file, whatever the bitmap says: its bit is cleared, so the entries that
// still name it go with the directory cleanup, and the files in it, if it was a folder, are orphans.
// After damage elsewhere (the $MFT's runs may be read wrongly) the bits stay as they are.
void free_zeroed_records(MftScan& scan, bool damaged) {
  for (uint64_t n : scan.zeroed) {
    report_damage(Damage::zeroed_record, static_cast<unsigned long long>(n),
                  damaged ? "; kept (the scan met damage)" : "");
    if (damaged) continue;
    // Has to happen before clean_directories copies the bitmap, or the entries naming this record
    // would still look live. A bit that is already clear leaves bitmap_changed alone.
    scan.clear_mft_bit(n);
    // Its bit goes with the $MFT bitmap's write, which a check only tells.
    if (scan.options.fix_mft && !scan.options.dry_run) damage_mended(Damage::zeroed_record);
  }
}

// Builds live, a private copy of the $MFT bitmap adjusted for this step alone, and cleans every
// collected directory against it. The adjustments must not reach scan.mft_bitmap, which scan_mft
// may write to the device afterwards.
void clean_directories(MftScan& scan, const AllocationPlan& plan, bool damaged) {
  // Entries of records left in use still lead somewhere: they are live for the cleanup. A record that
  // is not in use leads nowhere, whatever its bit.
  std::vector<uint8_t> live = scan.mft_bitmap;
  // Numbers past the end of the bitmap are ignored; without a bitmap, live is empty and this does
  // nothing.
  auto set = [&live](uint64_t n, bool on) {
    if (n / 8 < live.size())
      live[n / 8] = static_cast<uint8_t>(on ? live[n / 8] | 1 << (n % 8) : live[n / 8] & ~(1 << (n % 8)));
  };
  // Bits are taken away first and given back after, so the later loops win: a gone folder that is
  // both not in use and an orphan's parent ends up live.
  for (uint64_t n : scan.not_in_use) set(n, false);
  for (uint64_t n : plan.undecided()) set(n, true);
  // The entry that leads to an orphan's gone folder is its only path until the orphan is linked.
  for (uint64_t n : scan.orphan_parents) set(n, true);
  // After damage, settle_unallocated leaves stale records in use, so the entries that name them
  // have to stay as well.
  if (damaged)
    for (uint64_t n : plan.stale()) set(n, true);
  const uint32_t rs = scan.volume.record_size;
  std::vector<uint8_t> record(rs);
  // The registry's totals also hold what was counted before this step, so only the difference is
  // told at the end.
  const uint64_t blocks_before = damage_found(Damage::damaged_index_block) + damage_found(Damage::index_block_elsewhere);
  for (uint64_t n : scan.directories) {
    if (read_mft_record(scan.device, scan.volume.boot, scan.runs, n, rs, record.data(), false) != 0) continue;
    // A large directory may keep its index attributes in extension records, so all records of the
    // file are gathered before cleaning.
    auto held = records_of_file(scan.device, scan.volume, scan.runs, n, record.data());
    clean_directory_index(scan, held, live);
  }
  if (const uint64_t damaged_blocks = damage_found(Damage::damaged_index_block) + damage_found(Damage::index_block_elsewhere);
      damaged_blocks != blocks_before)
    printf("⚠ %llu index blocks are damaged: the names in them stay hidden (run chkdsk /f on Windows)\n",
           static_cast<unsigned long long>(damaged_blocks - blocks_before));
}

// What the registry counted since the scan began.
struct DamageSince {
  std::array<uint64_t, damage_kind_count> found{};
  // Qualified because the member function failed_writes below hides the namespace's function of
  // that name.
  uint64_t left_before = damage_left(), failed_before = ntfsmend::failed_writes();
  DamageSince() {
    for (size_t i = 0; i < damage_kind_count; ++i) found[i] = damage_found(static_cast<Damage>(i));
  }
  // With 3 of a kind counted at construction and 5 now, this gives 2.
  uint64_t found_since(Damage d) const { return damage_found(d) - found[static_cast<size_t>(d)]; }
  uint64_t left() const { return damage_left() - left_before; }
  uint64_t failed_writes() const { return ntfsmend::failed_writes() - failed_before; }
};

// Divides by total_records, so it relies on scan_mft having returned already when that is 0. With
// 900 of 1000 records scanned it prints 90.0%.
void incomplete_banner(const MftScan& scan) {
  printf("\n━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n");
  printf("⚠️  WARNING: INCOMPLETE MFT SCAN\n");
  printf("━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━━\n\n");
  printf("The collected $MFT runs do not reach every record!\n");
  printf("  Expected records: %llu\n", static_cast<unsigned long long>(scan.total_records));
  printf("  Scanned records:  %llu (%.1f%%)\n", static_cast<unsigned long long>(scan.counts.scanned),
         static_cast<double>(scan.counts.scanned) / static_cast<double>(scan.total_records) * 100.0);
  printf("\n⚠️  Bitmap verification will be SKIPPED to prevent data loss.\n\n");
}

}  // namespace

// Returns -1 when the scan could not run or was incomplete, or when a write or the volume bitmap
// check failed; 1 when damage was found and not mended; 0 otherwise. A caller that gets -1 may
// still have a changed volume, since the repairs run before most of those tests.
int scan_mft(int device, const RepairOptions& options) {
  const unsigned long malformed_before = malformed_attribute_count();
  // Taken before the first read, like the malformed count above, so that damage counted by earlier
  // work is not charged to this scan.
  const DamageSince since;
  VolumeGeometry v{};
  switch (load_volume_geometry(device, &v, options.verbose)) {
    case BootLoad::unreadable: printf("Error: Cannot read boot sector\n"); return -1;
    case BootLoad::not_ntfs:
    case BootLoad::bad_geometry: printf("Error: Invalid NTFS geometry in boot sector\n"); return -1;
    case BootLoad::ok: break;
  }
  uint64_t clusters = v.clusters;
  off_t device_size = lseek(device, 0, SEEK_END);
  // A failed seek gives 0 here, which lowers clusters to 0 and ends the scan further down. A
  // volume of 1000 clusters on a device that holds 800 is scanned as 800.
  uint64_t physical = device_size > 0 ? static_cast<uint64_t>(device_size) / v.cluster_size : 0;
  if (physical < clusters) {
    if (options.verbose)
      printf("Adjusting total_clusters from %llu to %llu (physical)\n", static_cast<unsigned long long>(clusters),
             static_cast<unsigned long long>(physical));
    clusters = physical;
  }
  if (options.verbose) printf("Scanning MFT for orphans and bitmap verification...\n");
  MftRuns runs = collect_mft_runs(device, v.boot, boot_mft_cluster(v.boot), v.record_size, v.clusters, options.verbose);
  if (runs.empty()) {
    printf("Failed to parse MFT runlist.\n");
    return -1;
  }
  MftScan scan(device, options, v, runs);
  scan.clusters = clusters;
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> rec0(rs);
  uint8_t* mft_data = nullptr;
  // Record 0 describes the $MFT itself, and the size of its unnamed $DATA tells how many records
  // there are. mft_data points into rec0, so rec0 must stay unchanged while the attribute is in
  // use.
  if (read_mft_record(device, v.boot, runs, 0, rs, rec0.data(), false) == 0)
    mft_data = find_attribute(rec0.data(), rs, attr_data, true, 0);
  // A size of 262144 bytes with 1024-byte records gives 256. A size below one record is not
  // believed, and the runs decide instead.
  if (mft_data && attr_data_size(mft_data) >= rs) {
    scan.total_records = attr_data_size(mft_data) / rs;
  } else {
    uint64_t end_vcn = 0;
    // Fragments come in discovery order, so the highest end is searched for, not taken from the
    // last one.
    for (const auto& f : runs) end_vcn = std::max(end_vcn, f.end_vcn);
    // An end whose byte count would overflow 64 bits gives 0 and is refused below. Otherwise 64
    // clusters of 4096 bytes hold 256 records of 1024.
    scan.total_records = end_vcn > UINT64_MAX / v.cluster_size ? 0 : end_vcn * v.cluster_size / rs;
  }
  if (scan.total_records < 1) {
    printf("Error: Unable to determine total MFT records.\n");
    return -1;
  }
  // A size no run could ever map is damage: the scan sees what the runs hold and calls the rest unscanned.
  const uint64_t mapped = mft_records_mapped(runs, v.cluster_size, rs);
  // The buffers kept per record are sized by this, so an absurd size in record 0 cannot ask for
  // absurd memory.
  const uint64_t walked = std::min(scan.total_records, mapped);
  if (clusters == 0) {
    printf("Error: Invalid volume size or failed to allocate bitmap buffer.\n");
    return -1;
  }
  scan.used_clusters.assign((clusters + 7) / 8, 0);

  uint8_t* mft_bitmap_attr = mft_data ? find_attribute(rec0.data(), rs, attr_bitmap, true, 0) : nullptr;
  if (mft_bitmap_attr) {
    uint64_t wanted = (scan.total_records + 7) / 8, size = attr_data_size(mft_bitmap_attr);
    // The shorter of the two: 1001 records want 126 bytes, but an attribute of 120 bytes gives
    // 120. Records beyond it have no bit, and set_mft_bit ignores them.
    uint64_t length = size != 0 && size < wanted ? size : wanted;
    if (length <= max_attribute_list_size) {
      scan.mft_bitmap.assign(length, 0);
      if (read_attribute_content(device, v.boot, mft_bitmap_attr, scan.mft_bitmap.data(), length, clusters,
                                 options.verbose) != static_cast<int>(length))
        scan.mft_bitmap.clear();
    }
  }
  if (!scan.has_mft_bitmap())
    report_damage(Damage::mft_bitmap_unreadable);

  scan.consistency.sound_bases.assign((walked + 7) / 8, 0);
  scan.consistency.names.reserve(walked);  // address space only: pages are taken as names come
  Visitor visitor{scan, std::vector<uint8_t>((walked + 7) / 8, 0), std::vector<uint8_t>(rs)};
  bool stopped = false;
  {
    // Records past what the runs map are never read: the scan then counts them as not scanned.
    const uint64_t total = scan.total_records;
    scan.total_records = walked;
    // Equal sizes take the cluster walk, with one record per cluster.
    if (v.cluster_size < rs) scan_record_by_record(scan, visitor);
    else stopped = !scan_cluster_by_cluster(scan, visitor);
    scan.total_records = total;
  }

  // If record 0 promises 1000 records and the runs map 800, at most 800 are scanned and the scan
  // is incomplete.
  const bool incomplete = stopped || scan.counts.scanned < scan.total_records;
  // These counts are taken before the settling steps, so damage_seen speaks for the first pass and
  // not for what the repairs report later.
  const uint64_t unreadable = since.found_since(Damage::unreadable_record);
  const uint64_t damaged_records = since.found_since(Damage::not_a_record) + since.found_since(Damage::torn_record) +
                                   since.found_since(Damage::record_size) + since.found_since(Damage::impossible_attribute);
  const uint64_t damaged_runlists = since.found_since(Damage::run_outside_volume) + since.found_since(Damage::unterminated_runlist);
  const bool damage_seen = unreadable != 0 || damaged_records != 0 || damaged_runlists != 0 ||
                           malformed_attribute_count() != malformed_before;
  if (incomplete) incomplete_banner(scan);
  if (damage_seen || since.failed_writes() != 0)
    printf("⚠ MFT scan met damage: %llu unreadable records, %llu damaged records, %llu damaged runlists, %llu failed "
           "writes\n",
           static_cast<unsigned long long>(unreadable), static_cast<unsigned long long>(damaged_records),
           static_cast<unsigned long long>(damaged_runlists), static_cast<unsigned long long>(since.failed_writes()));
  progress_bar(scan.total_records, scan.total_records);
  if (incomplete) printf("\n⚠ MFT scan incomplete - errors occurred\n");
  else printf("\n✓ MFT scan completed successfully (scanned %llu records)\n", static_cast<unsigned long long>(scan.counts.scanned));
  if (options.verbose && scan.counts.compressed)
    printf("Found %llu compressed file records (handled via sparse runs).\n", static_cast<unsigned long long>(scan.counts.compressed));
  if (options.verbose && scan.counts.encrypted)
    printf("Found %llu encrypted file records (handled via allocation map).\n", static_cast<unsigned long long>(scan.counts.encrypted));

  const bool damaged = incomplete || damage_seen;
  scan.damaged = damaged;
  AllocationPlan plan(device, v, runs, scan.total_records, scan.mft_bitmap);
  // The order is needed: this step adds orphan candidates for settle_orphans, which leaves the
  // orphan_parents that clean_directories keeps live, and zeroed records must lose their bits
  // before that cleanup too.
  settle_unallocated(scan, plan, damaged);
  settle_orphans(scan, plan);
  free_zeroed_records(scan, damaged);
  settle_record_consistency(scan);
  clean_directories(scan, plan, damaged);
  settle_unlinked_names(scan);
  report_cross_links(scan);

  bool mft_bitmap_failed = false;
  // Tested after all settling steps, so their bit changes reach the device in one write.
  if (scan.bitmap_changed && mft_bitmap_attr && scan.has_mft_bitmap()) {
    if (options.dry_run) {
      report_damage(Damage::mft_bitmap_update);
    } else if (options.fix_mft) {
      printf("Updating MFT Bitmap...\n");
      if (write_attribute_content(device, v.boot, mft_bitmap_attr, scan.mft_bitmap.data(), scan.mft_bitmap.size()) < 1) {
        printf("❌ Failed to update MFT Bitmap.\n");
        mft_bitmap_failed = true;
      } else {
        printf("✓ MFT Bitmap updated successfully.\n");
      }
    } else {
      count_damage(Damage::mft_bitmap_update);  // found, not written: the issue remains
    }
  }
  // Clusters of records that were not reached are missing from used_clusters, so comparing it with
  // the volume bitmap would mislead.
  if (incomplete) {
    printf("❌ MFT scan was incomplete. Skipping bitmap verification to prevent data loss.\n");
    return -1;
  }
  if (const uint64_t orphans = since.found_since(Damage::orphan_file); orphans == 0) {
    if (options.verbose) printf("No obvious orphans found.\n");
  } else {
    printf("Found %llu orphan files.\n", static_cast<unsigned long long>(orphans));
    if (options.fix_mft) printf("Orphan recovery is not yet fully implemented. Use chkdsk /f on Windows.\n");
  }
  // Sets the spare bits after the last cluster, as NTFS does in the volume bitmap's last byte.
  // With 1001 clusters, bits 1 to 7 of byte 125 are set; with 1000 there is nothing to fill.
  for (uint64_t c = clusters; c % 8 != 0; ++c)
    scan.used_clusters[c / 8] = static_cast<uint8_t>(scan.used_clusters[c / 8] | 1 << (c % 8));
  int verdict = verify_volume_bitmap(scan, damaged);
  if (mft_bitmap_failed || verdict < 0 || since.failed_writes() != 0) return -1;
  // Reported before left() is read below, so that malformed attributes count towards the result.
  if (malformed_attribute_count() != malformed_before) report_damage(Damage::malformed_attributes_left);
  // Damage the scan told and did not mend keeps the volume from being called clean.
  return since.left() != 0 ? 1 : 0;
}

}  // namespace ntfsmend
