/*
 * Reads, writes and checks the content of an NTFS attribute, which lies either inside the
 * attribute itself (resident) or in runs of clusters on the device. RunCursor decodes the run list
 * in order, walk_pieces cuts a byte range into pieces that each lie in a single run, and the
 * action a caller passes in decides what happens to each piece. No state is kept between calls:
 * the cluster size comes from the boot sector, and the caller supplies the device, the attribute
 * and the buffer. How holes and runs outside the volume are treated differs from function to
 * function.
 */
#include "guest/ntfsmend/attribute_content.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sys/types.h>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace ntfsmend {
namespace {

// Byte counts are returned as int, with -1 for failure. A count too large for int becomes INT_MAX
// instead of turning negative and looking like a failure.
int capped(uint64_t n) { return n > INT_MAX ? INT_MAX : static_cast<int>(n); }

struct Run {
  // Turned into a device offset only when the run is not sparse; a hole has no clusters on the
  // device.
  int64_t lcn = 0;
  uint64_t bytes = 0;  // run length in bytes
  bool sparse = false;
};

// Walks the runs of a non-resident attribute that a walk returned.
struct RunCursor {
  const uint8_t* attr;
  // Offset of the next undecoded mapping pair from the start of the attribute; end is the
  // attribute's length, which decoding may not pass.
  uint32_t at;
  uint32_t end;
  uint64_t cluster_size;
  // NTFS stores the start of a run as a difference from the run before, so this value carries over
  // from call to call. Runs can only be decoded in order from the first, and a copy of the cursor
  // continues on its own from the same place.
  int64_t lcn = 0;

  // 1 with the next run, 0 at the end of the list, -1 on an invalid run.
  int next(Run* run) {
    int64_t length = 0;
    bool sparse = false;
    int used = decode_mapping_pair(attr + at, end - at, &lcn, &length, &sparse);
    if (used <= 0) return used;
    at += static_cast<uint32_t>(used);
    // A length whose byte count does not fit 64 bits makes the run invalid; wrapped around, it
    // would pass for a short run.
    if (__builtin_mul_overflow(static_cast<uint64_t>(length), cluster_size, &run->bytes)) return -1;
    run->lcn = lcn;
    run->sparse = sparse;
    return 1;
  }
};

// The attribute must be non-resident, since the mapping pairs offset is read from it. Fails on a
// cluster size of zero or when the pairs would start at or past the attribute's end. With 512-byte
// sectors and 8 sectors per cluster, the cluster size is 4096.
bool start_cursor(const uint8_t* boot, const uint8_t* attr, RunCursor* cursor) {
  uint64_t cluster_size = uint64_t{boot_bytes_per_sector(boot)} * boot_sectors_per_cluster(boot);
  uint32_t length = attr_length(attr);
  uint32_t pairs = attr_mapping_pairs_offset(attr);
  if (cluster_size == 0 || pairs >= length) return false;
  *cursor = RunCursor{attr, pairs, length, cluster_size};
  return true;
}

// LCN 100 with 4096-byte clusters and 512 bytes into the run gives 409600 + 512 = 410112. The
// result must also fit a signed off_t, so anything above INT64_MAX is refused.
bool device_offset(int64_t lcn, uint64_t cluster_size, uint64_t into, off_t* out) {
  uint64_t base;
  if (__builtin_mul_overflow(static_cast<uint64_t>(lcn), cluster_size, &base) ||
      __builtin_add_overflow(base, into, &base) || base > static_cast<uint64_t>(INT64_MAX))
    return false;
  *out = static_cast<off_t>(base);
  return true;
}

// One stretch of the walked bytes that lies inside a single run.
struct Piece {
  Run run;
  uint64_t into;  // where the piece starts inside the run
  uint64_t take;  // bytes in the piece
  // Also the index of the piece's first byte in the caller's buffer.
  uint64_t done;  // bytes walked before the piece
  uint64_t cluster_size;

  bool device_at(off_t* out) const { return device_offset(run.lcn, cluster_size, into, out); }
};

// After next the piece counts as walked; stop ends the walk with the count so far, without this
// piece; fail makes the whole walk return -1.
enum class Step { next, stop, fail };

// Walks bytes [offset, offset + length) of a non-resident attribute run by run, handing each piece to
// action. Returns the bytes walked (capped) or -1.
template <typename Action>
int walk_pieces(const uint8_t* boot, const uint8_t* attr, uint64_t offset, uint64_t length, Action action) {
  RunCursor cursor{};
  // Keeps offset + done from overflowing in the loop, as done never exceeds length.
  if (offset > UINT64_MAX - length || !start_cursor(boot, attr, &cursor)) return -1;
  uint64_t pos = 0, done = 0;
  Run run;
  while (done < length) {
    int r = cursor.next(&run);
    if (r < 0) return -1;
    // A run list that ends early is no error: the caller gets a count smaller than length.
    if (r == 0) break;
    uint64_t run_start = pos;
    if (__builtin_add_overflow(pos, run.bytes, &pos)) return -1;
    // Passes over runs that end before the wanted range, and empty runs, so a piece has at least
    // one byte. For offset 6000 and length 5000 over runs of 4096 and 8192 bytes, the first run is
    // skipped; the second starts at 4096, so into is 1904 and take is 5000.
    if (pos <= offset + done) continue;
    uint64_t into = offset + done - run_start;
    Piece piece{run, into, std::min(length - done, run.bytes - into), done, cursor.cluster_size};
    Step step = action(piece);
    if (step == Step::fail) return -1;
    if (step == Step::stop) break;
    done += piece.take;
  }
  return capped(done);
}

// A bound of 0 turns the check off. With a bound set, a negative LCN becomes a huge unsigned value
// and counts as outside. Callers rule out sparse runs first.
bool out_of_bound(const Run& run, uint64_t cluster_bound) {
  return cluster_bound != 0 && static_cast<uint64_t>(run.lcn) >= cluster_bound;
}

// A run that begins inside the bound but whose bytes [into, into + take) reach past it.
bool crosses_bound(const Run& run, uint64_t cluster_size, uint64_t into, uint64_t take, uint64_t cluster_bound) {
  if (cluster_bound == 0 || run.sparse || out_of_bound(run, cluster_bound)) return false;
  // Cannot underflow: out_of_bound has already excluded an LCN at or past the bound.
  const uint64_t room = (cluster_bound - static_cast<uint64_t>(run.lcn));
  uint64_t room_bytes = 0;
  // If the room does not fit 64 bits, no 64-bit byte range can reach past it.
  if (__builtin_mul_overflow(room, cluster_size, &room_bytes)) return false;
  // Compared by subtraction so that into + take cannot overflow. With bound 1000, LCN 998 and
  // 4096-byte clusters the room is 8192 bytes; 8192 bytes from 4096 on cross it, 4096 bytes do
  // not.
  return into > room_bytes || take > room_bytes - into;
}

// Fills the piece's part of the buffer. Holes and runs that begin outside the bound read as zeros
// and count as read; a short device read fails the whole walk, with earlier pieces already in the
// buffer.
Step read_piece(int device, uint8_t* buffer, const Piece& piece, uint64_t cluster_bound, bool verbose,
                const char* caller) {
  if (piece.run.sparse) {
    std::memset(buffer + piece.done, 0, piece.take);
  } else if (out_of_bound(piece.run, cluster_bound)) {
    if (verbose)
      printf("[WARN] %s: LCN %lld out of range (max %llu), zero-fill\n", caller,
             static_cast<long long>(piece.run.lcn), static_cast<unsigned long long>(cluster_bound));
    std::memset(buffer + piece.done, 0, piece.take);
  } else {
    off_t at = 0;
    if (!piece.device_at(&at)) return Step::fail;
    ssize_t got = read_exact_at(device, buffer + piece.done, piece.take, at);
    if (got != static_cast<ssize_t>(piece.take)) {
      if (verbose)
        printf("[WARN] %s: short read %zd/%llu at LCN %lld\n", caller, got,
               static_cast<unsigned long long>(piece.take), static_cast<long long>(piece.run.lcn));
      return Step::fail;
    }
  }
  return Step::next;
}

}  // namespace

int read_attribute_content_at(int device, const uint8_t* boot, const uint8_t* attr, uint64_t offset,
                              uint8_t* buffer, uint64_t length, uint64_t cluster_bound, bool verbose) {
  if (!attr_is_non_resident(attr)) {
    uint32_t value_length = attr_value_length(attr);
    if (offset >= value_length) return 0;
    // Cut to what the value has left: a value of 100 bytes read from 80 with length 50 gives 20.
    uint64_t n = std::min<uint64_t>(length, value_length - offset);
    std::memcpy(buffer, attr + attr_value_offset(attr) + offset, n);
    return capped(n);
  }
  return walk_pieces(boot, attr, offset, length, [&](const Piece& piece) {
    return read_piece(device, buffer, piece, cluster_bound, verbose, "read_attribute_content_at");
  });
}

int write_attribute_content_at(int device, const uint8_t* boot, const uint8_t* attr, uint64_t offset,
                               const uint8_t* data, uint64_t length, uint64_t cluster_bound, bool verbose) {
  // A resident value has no clusters of its own to write to.
  if (!attr_is_non_resident(attr)) return -1;
  return walk_pieces(boot, attr, offset, length, [&](const Piece& piece) {
    // Skipped pieces, here and for runs beginning outside the bound, still count in the result, so
    // it tells how far the walk went and not how much reached the device.
    if (piece.run.sparse) {
      if (verbose)
        printf("[WARN] write_attribute_content_at: sparse run, skipping write of %llu bytes\n",
               static_cast<unsigned long long>(piece.take));
    } else if (crosses_bound(piece.run, piece.cluster_size, piece.into, piece.take, cluster_bound)) {
      // Reported even without verbose, unlike the skips. Pieces before this one have been written
      // by then.
      printf("Error: run at LCN %lld lies outside the volume: not written\n", static_cast<long long>(piece.run.lcn));
      return Step::fail;
    } else if (out_of_bound(piece.run, cluster_bound)) {
      if (verbose)
        printf("[WARN] write_attribute_content_at: LCN %lld out of range (max %llu), skip\n",
               static_cast<long long>(piece.run.lcn), static_cast<unsigned long long>(cluster_bound));
    } else {
      off_t at = 0;
      if (!piece.device_at(&at)) return Step::fail;
      ssize_t put = undo_write(device, data + piece.done, piece.take, at);
      if (put != static_cast<ssize_t>(piece.take)) {
        if (verbose)
          printf("[WARN] write_attribute_content_at: short write %zd/%llu at LCN %lld\n", put,
                 static_cast<unsigned long long>(piece.take), static_cast<long long>(piece.run.lcn));
        return Step::fail;
      }
    }
    return Step::next;
  });
}

// Reads from the start of a non-resident attribute. When the runs cover less than length, the rest
// of the buffer is left as it was and the count is smaller.
int read_attribute_content(int device, const uint8_t* boot, const uint8_t* attr, uint8_t* buffer,
                           uint64_t length, uint64_t cluster_bound, bool verbose) {
  if (!attr_is_non_resident(attr)) return -1;
  return walk_pieces(boot, attr, 0, length, [&](const Piece& piece) {
    return read_piece(device, buffer, piece, cluster_bound, verbose, "read_attribute_content");
  });
}

// Takes both forms of attribute, where read_attribute_content refuses a resident one.
int read_attribute_value(int device, const uint8_t* boot, const uint8_t* attr, uint8_t* buffer, uint64_t length,
                         uint64_t cluster_bound, bool verbose) {
  if (!attr_is_non_resident(attr)) {
    uint64_t n = std::min<uint64_t>(length, attr_value_length(attr));
    std::memcpy(buffer, attr + attr_value_offset(attr), n);
    return capped(n);
  }
  return read_attribute_content(device, boot, attr, buffer, length, cluster_bound, verbose);
}

// Walks the range without touching the device, so a caller can refuse a write as a whole. Holes
// pass, and a resident attribute passes because it has no runs.
bool attribute_range_inside_volume(const uint8_t* boot, const uint8_t* attr, uint64_t offset, uint64_t length) {
  if (!attr_is_non_resident(attr)) return true;
  uint64_t clusters = boot_cluster_count(boot);
  int checked = walk_pieces(boot, attr, offset, length, [&](const Piece& piece) {
    uint64_t end = piece.into + piece.take;
    // Counted from the run's start and rounded up: with 4096-byte clusters, 100 bytes from 4096 on
    // end at 4196 and need 2 clusters.
    uint64_t run_clusters = (end + piece.cluster_size - 1) / piece.cluster_size;
    uint64_t lcn = static_cast<uint64_t>(piece.run.lcn);
    // In a volume of 1000 clusters, LCN 998 has room for 2 clusters but not for 3. Testing lcn >
    // clusters first keeps the subtraction from wrapping.
    if (!piece.run.sparse && (lcn > clusters || clusters - lcn < run_clusters)) {
      printf("Error: run at LCN %lld lies outside the volume: not written\n", static_cast<long long>(piece.run.lcn));
      return Step::fail;
    }
    return Step::next;
  });
  // Only mapped bytes are judged: a run list shorter than the range still passes.
  return checked >= 0;
}

// Sum of all run lengths, holes included. Zero stands for a resident attribute, an empty list and
// an invalid one alike.
uint64_t attribute_mapped_bytes(const uint8_t* boot, const uint8_t* attr) {
  RunCursor cursor{};
  if (!attr_is_non_resident(attr) || !start_cursor(boot, attr, &cursor)) return 0;
  uint64_t total = 0;
  Run run;
  for (int r; (r = cursor.next(&run)) != 0;)
    if (r < 0 || __builtin_add_overflow(total, run.bytes, &total)) return 0;
  return total;
}

int write_attribute_content(int device, const uint8_t* boot, const uint8_t* attr, const uint8_t* data,
                            uint64_t length) {
  if (!attr_is_non_resident(attr)) {
    printf("Error: Resident $Bitmap write not supported yet.\n");
    return -1;
  }
  // Every run that would be written must lie inside the volume before the first byte goes out.
  if (!attribute_range_inside_volume(boot, attr, 0, length)) return -1;
  // A hole followed by wanted bytes is passed over and counted. For 12288 bytes, a 4096-byte run
  // and then an 8192-byte hole return 4096; with a 4096-byte hole between two such runs the result
  // is 12288.
  return walk_pieces(boot, attr, 0, length, [&](const Piece& piece) {
    // A hole that reaches the end leaves the rest unwritten and uncounted.
    if (piece.run.sparse) return piece.take == length - piece.done ? Step::stop : Step::next;
    off_t at = 0;
    if (!piece.device_at(&at)) return Step::fail;
    ssize_t put = undo_write(device, data + piece.done, piece.take, at);
    if (put != static_cast<ssize_t>(piece.take)) {
      // Saved at once, since printf may change errno.
      int e = errno;
      printf("pwrite failed: expected %llu, got %zd, errno=%d (%s)\n", static_cast<unsigned long long>(piece.take),
             put, e, strerror(e));
      printf("Debug: lcn=%lld, cluster_size=%llu, offset=%lld\n", static_cast<long long>(piece.run.lcn),
             static_cast<unsigned long long>(piece.cluster_size), static_cast<long long>(at));
      return Step::fail;
    }
    return Step::next;
  });
}

// Sets every byte of the attribute's runs to 0xFF, to the end of each run whatever the attribute's
// data size. Returns 0 when the list was walked to its end and -1 otherwise; holes and runs
// beginning outside the bound are skipped without changing that.
int fill_attribute_pattern(int device, const uint8_t* boot, const uint8_t* attr, uint64_t cluster_bound,
                           bool verbose) {
  RunCursor cursor{};
  if (!attr_is_non_resident(attr) || !start_cursor(boot, attr, &cursor)) return -1;
  // One buffer serves all writes, as none is larger than undo_max_piece; failed allocation returns
  // -1 instead of throwing.
  std::unique_ptr<uint8_t[]> ones(new (std::nothrow) uint8_t[undo_max_piece]);
  if (!ones) return -1;
  std::memset(ones.get(), 0xFF, undo_max_piece);
  Run run;
  // A run that starts inside the volume and ends past it is damage: nothing is written then.
  for (RunCursor check = cursor;;) {
    // Works on a copy, so the writing loop still starts at the first run. This pass also finds an
    // invalid run anywhere in the list before anything is written.
    int r = check.next(&run);
    if (r < 0) return -1;
    if (r == 0) break;
    if (crosses_bound(run, check.cluster_size, 0, run.bytes, cluster_bound)) {
      printf("Error: run at LCN %lld lies outside the volume: not written\n", static_cast<long long>(run.lcn));
      return -1;
    }
  }
  for (;;) {
    int r = cursor.next(&run);
    if (r < 0) return -1;
    if (r == 0) return 0;
    if (run.sparse) continue;
    if (cluster_bound != 0 && static_cast<uint64_t>(run.lcn) >= cluster_bound) {
      if (verbose)
        printf("[WARN] fill_attribute_pattern: LCN %lld out of range (max %llu)\n", static_cast<long long>(run.lcn),
               static_cast<unsigned long long>(cluster_bound));
      continue;
    }
    for (uint64_t into = 0; into < run.bytes;) {
      // The last piece of a run may be shorter, so the write ends exactly at the run's end.
      uint64_t take = std::min<uint64_t>(run.bytes - into, undo_max_piece);
      off_t at = 0;
      if (!device_offset(run.lcn, cursor.cluster_size, into, &at)) return -1;
      if (undo_write(device, ones.get(), take, at) != static_cast<ssize_t>(take)) return -1;
      into += take;
    }
  }
}

}  // namespace ntfsmend
