/*
 * Keeps a rollback journal for device writes and can later restore the device from it. While a
 * journal is open, undo_write cuts a write into pieces, checks them against the device and volume
 * limits, and has a piece's old bytes appended and synced before that piece reaches the device.
 * read_undo_file walks and checks the journal both for appending and for rollback. Rollback first
 * compares the device with the recorded checksums, then restores newest first through undo_write,
 * so the same limits apply. The journal descriptor, the limits and the fault hook are shared
 * file-level state, so they must be set before the writes they are meant to cover.
 */
#include "guest/ntfsmend/undo_journal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mft_read_cache.hpp"

namespace ntfsmend {
namespace {

// Negative means no journal is open, and device writes then go ahead without being recorded.
int undo_fd = -1;
// A negative value turns the device end check off.
long long device_write_limit = -1;
// The volume's clusters and its backup boot sector: no write may land anywhere else (0 / 0: unbounded).
uint64_t volume_cluster_end = 0, volume_backup_sector = 0;
uint32_t volume_sector_size = 0;

// The range must fit wholly in one of the two windows; one that straddles both is rejected. Sizes
// are compared with the room left rather than by adding to the offset, so large values cannot
// wrap. With the backup sector at 8192 and a sector size of 512, a write at 8600 is 408 bytes in
// and may be at most 104 bytes long.
bool inside_volume(uint64_t at, uint64_t size) {
  if (volume_cluster_end == 0) return true;
  if (at <= volume_cluster_end && size <= volume_cluster_end - at) return true;
  return at >= volume_backup_sector && at - volume_backup_sector <= volume_sector_size &&
         size <= volume_sector_size - (at - volume_backup_sector);
}
WriteFaultHook write_fault_hook = nullptr;

// Byte ranges painted with the index of the record that last covered them.
class RegionPainter {
 public:
  // The highest index among the painted ranges that meet [begin, end), or -1; then paints it with index.
  long paint(uint64_t begin, uint64_t end, long index) {
    long highest = -1;
    // The spans never overlap, so of those starting at or before begin only the last can reach
    // into the range; hence one step back is enough.
    auto it = spans_.upper_bound(begin);
    if (it != spans_.begin()) --it;
    std::vector<std::pair<uint64_t, Span>> kept;
    while (it != spans_.end() && it->first < end) {
      if (it->second.end <= begin) {
        ++it;
        continue;
      }
      highest = std::max(highest, it->second.index);
      // The parts sticking out on either side keep their old index. Painting [40, 60) with 1 over
      // [0, 100) painted 0 returns 0 and leaves [0, 40) as 0, [40, 60) as 1 and [60, 100) as 0.
      if (it->first < begin) kept.push_back({it->first, {begin, it->second.index}});
      if (it->second.end > end) kept.push_back({end, {it->second.end, it->second.index}});
      it = spans_.erase(it);
    }
    // Inserted only after the loop, because a left remainder has the same key as the span it came
    // from, and map insert does nothing while that key is still present.
    for (const auto& k : kept) spans_.insert(k);
    spans_[begin] = {end, index};
    return highest;
  }

 private:
  struct Span {
    uint64_t end;
    long index;
  };
  // Disjoint spans keyed by their first byte; the end is exclusive.
  std::map<uint64_t, Span> spans_;
};

// A rollback restores the records newest first, so one cut off at a write leaves the records from
// some point on holding their old bytes, each overlaid by the older ones restored after it; a region
// already holding its old bytes counts as restored. The number of regions that no such cut explains,
// or -1 when the device cannot be read.
long count_changed_regions(int device, const std::vector<UndoRecord>& headers, uint8_t* buffer) {
  const long n = static_cast<long>(headers.size());
  std::vector<char> holds_old(headers.size()), holds_new(headers.size());
  std::vector<long> older_overlap(headers.size());  // the newest older record that meets it, or -1
  std::vector<char> newer_overlap(headers.size());
  for (long k = 0; k < n; ++k) {
    const UndoRecord& rec = headers[static_cast<size_t>(k)];
    ssize_t got = read_exact_at(device, buffer, rec.length, static_cast<off_t>(rec.device_offset));
    if (got != static_cast<ssize_t>(rec.length)) {
      printf("Error: cannot read %u bytes at %llu: %s\n", rec.length, static_cast<unsigned long long>(rec.device_offset),
             got < 0 ? strerror(errno) : "short read");
      return -1;
    }
    // One checksum of the current bytes is compared with both recorded ones; both flags are set
    // when the write did not alter the data.
    uint32_t now = crc32(buffer, rec.length);
    holds_old[static_cast<size_t>(k)] = now == rec.old_crc;
    holds_new[static_cast<size_t>(k)] = now == rec.new_crc;
  }
  {
    RegionPainter older;
    for (long k = 0; k < n; ++k) {
      const UndoRecord& rec = headers[static_cast<size_t>(k)];
      older_overlap[static_cast<size_t>(k)] = older.paint(rec.device_offset, rec.device_offset + rec.length, k);
    }
    RegionPainter newer;
    // Walking from newest to oldest means the painter holds only newer records at each step, so
    // any hit shows that a later write covered part of this region.
    for (long k = n; k-- > 0;) {
      const UndoRecord& rec = headers[static_cast<size_t>(k)];
      newer_overlap[static_cast<size_t>(k)] = newer.paint(rec.device_offset, rec.device_offset + rec.length, k) >= 0;
    }
  }
  // A region holding neither its old nor its new bytes is explained only by an older record restored
  // over it: the cut then lies at or below the oldest such record, and every record from the cut on
  // that nothing older overlays holds its old bytes.
  long cut = n;
  // Regions that a newer record overlaps are left out, since their checksums need not match even
  // on an untouched device. A mixed region with nothing older beneath it pulls the cut to -1,
  // which no interrupted rollback can produce.
  for (long k = 0; k < n; ++k) {
    const auto i = static_cast<size_t>(k);
    if (!newer_overlap[i] && !holds_old[i] && !holds_new[i]) cut = std::min(cut, older_overlap[i]);
  }
  long changed = 0;
  for (long k = n; k-- > 0;) {
    const auto i = static_cast<size_t>(k);
    if (newer_overlap[i] || holds_old[i]) continue;
    // Below the cut a record is not yet restored and must hold its new bytes; from the cut on it
    // must be overlaid by an older record that was also restored. Say record 0 covers [0, 512) and
    // record 1 covers [0, 1024): after both are restored, region 1 matches neither checksum, the
    // cut becomes 0, and overlap 0 >= 0 explains it. A record 2 elsewhere still holding its new
    // bytes would count as changed, as it should have been restored first.
    const bool explained = k < cut || cut < 0 ? holds_new[i] : older_overlap[i] >= cut;
    if (explained) continue;
    const UndoRecord& rec = headers[i];
    // Only the first ten are printed, but the count goes on.
    if (changed < 10)
      printf("Changed since the repair: %u bytes at %llu\n", rec.length, static_cast<unsigned long long>(rec.device_offset));
    ++changed;
  }
  return changed;
}

// Syncs the directory entry, so that a newly created journal can still be found after a crash.
// This is best effort: failures are not reported.
void fsync_parent_directory(const char* path) {
  std::string p(path);
  auto slash = p.rfind('/');
  // "undo" gives ".", "/undo" gives "/" and "/a/undo" gives "/a".
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
  int fd = open(dir.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)fsync(fd);
  close(fd);
}

// Saves the old bytes of one piece; 0, or -1 with errno set.
int journal_piece(int device, const uint8_t* fresh, size_t size, off_t offset, bool* saved) {
  *saved = false;
  std::unique_ptr<uint8_t[]> old(new (std::nothrow) uint8_t[size]);
  if (!old) {
    errno = ENOMEM;
    return -1;
  }
  ssize_t got = read_exact_at(device, old.get(), size, offset);
  if (got < 0) return -1;
  // Nothing exists at this offset, so there are no old bytes to save and this is not an error.
  if (got == 0) return 0;
  auto length = static_cast<size_t>(got);
  // After a short read both checksums cover only the bytes that existed. The old one verifies the
  // journal data and recognises a restored region; the new one shows whether the device still
  // holds what was written.
  UndoRecord rec{undo_record_magic, static_cast<uint32_t>(length), static_cast<uint64_t>(offset),
                 crc32(old.get(), length), crc32(fresh, length)};
  off_t before = lseek(undo_fd, 0, SEEK_CUR);
  if (before < 0) return -1;
  // The sync must finish before the caller touches the device; otherwise a crash could leave new
  // data there with no saved copy of the old.
  if (write_all(undo_fd, &rec, sizeof rec) != 0 || write_all(undo_fd, old.get(), length) != 0 ||
      fdatasync(undo_fd) != 0) {
    // A half-appended record would make every later record unreadable: cut it off again.
    int saved_errno = errno;
    if (ftruncate(undo_fd, before) == 0) (void)lseek(undo_fd, before, SEEK_SET);
    // The cleanup calls may have changed errno, and the caller prints it.
    errno = saved_errno;
    return -1;
  }
  *saved = true;
  return 0;
}

}  // namespace

void set_device_write_limit(long long bytes) { device_write_limit = bytes; }
// A cluster_end of 0 lifts the bounds, whatever the other two values are.
void set_volume_write_bounds(uint64_t cluster_end, uint64_t backup_sector, uint32_t sector_size) {
  volume_cluster_end = cluster_end;
  volume_backup_sector = backup_sector;
  volume_sector_size = sector_size;
}
void set_write_fault_hook(WriteFaultHook hook) { write_fault_hook = hook; }
bool undo_file_is_open() { return undo_fd >= 0; }

namespace {

// Returns the number of bytes that landed, or -1 if none did. A refusal part way leaves the
// earlier pieces on the device, and their records stay in the journal.
ssize_t write_pieces(int device, const void* data, size_t size, off_t offset) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  size_t done = 0;
  while (done < size) {
    size_t piece = std::min(size - done, undo_max_piece);
    off_t at = offset + static_cast<off_t>(done);
    if (offset < 0 || (device_write_limit >= 0 &&
                       static_cast<long long>(at) + static_cast<long long>(piece) > device_write_limit)) {
      printf("Error: writing %zu bytes at %lld would pass the end of the device; write refused\n", piece,
             static_cast<long long>(at));
      return done ? static_cast<ssize_t>(done) : -1;
    }
    if (!inside_volume(static_cast<uint64_t>(at), piece)) {
      printf("Error: writing %zu bytes at %lld would pass the end of the volume; write refused\n", piece,
             static_cast<long long>(at));
      return done ? static_cast<ssize_t>(done) : -1;
    }
    if (undo_fd >= 0) {
      bool saved = false;
      if (journal_piece(device, bytes + done, piece, at, &saved) != 0) {
        printf("Error: saving %zu bytes at %lld to the undo file failed (%s); write refused\n", piece,
               static_cast<long long>(at), strerror(errno));
        return done ? static_cast<ssize_t>(done) : -1;
      }
    }
    // Runs after the old bytes are saved and before the write, so a nonzero result leaves a record
    // whose region still holds its old bytes; the change check accepts that as restored.
    if (write_fault_hook && write_fault_hook(static_cast<long long>(at), piece) != 0) {
      errno = EIO;
      return done ? static_cast<ssize_t>(done) : -1;
    }
    size_t written = 0;
    while (written < piece) {
      ssize_t n = pwrite(device, bytes + done + written, piece - written, at + static_cast<off_t>(written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Counts the finished pieces plus the part of this one that landed: 4096 done and 512
        // written give 4608.
        size_t total = done + written;
        if (n == 0) return static_cast<ssize_t>(total);
        return total ? static_cast<ssize_t>(total) : -1;
      }
      written += static_cast<size_t>(n);
    }
    done += piece;
  }
  return static_cast<ssize_t>(size);
}

}  // namespace

// The result is passed to note_device_write after short and failed writes too. An empty write
// returns before any check, record or notice.
ssize_t undo_write(int device, const void* data, size_t size, off_t offset) {
  if (size == 0) return 0;
  ssize_t written = write_pieces(device, data, size, offset);
  note_device_write(device, data, size, offset, written);
  return written;
}

// Returns the number of whole records, or -1 if the file is foreign or damaged. An incomplete tail
// is no error: the walk stops there and good_end marks the end of the last whole record. The
// output pointers may be null.
long read_undo_file(int fd, uint64_t* serial, std::vector<off_t>* record_offsets, off_t* good_end) {
  struct stat st {};
  UndoFileHeader header{};
  if (fstat(fd, &st) != 0 ||
      read_exact_at(fd, &header, sizeof header, 0) != static_cast<ssize_t>(sizeof header) ||
      std::memcmp(header.magic, "QVNTUNDO", 8) != 0 || header.version != undo_version ||
      header.header_size != undo_header_size) {
    printf("Error: not a ntfsmend undo file\n");
    return -1;
  }
  if (serial) *serial = header.volume_serial;
  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[undo_max_record]);
  if (!buffer) return -1;
  std::vector<off_t> offsets;
  const off_t file_end = st.st_size;
  off_t at = static_cast<off_t>(undo_header_size);
  long count = 0;
  // A file with no room for a record header after the file header counts as zero records.
  if (file_end >= static_cast<off_t>(undo_header_size + undo_record_header_size)) {
    for (;;) {
      UndoRecord rec{};
      if (read_exact_at(fd, &rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) break;
      if (rec.magic == undo_record_magic && rec.length >= 1 && rec.length <= undo_max_record) {
        off_t rec_end = at + static_cast<off_t>(sizeof rec) + static_cast<off_t>(rec.length);
        // The record claims more bytes than the file has, so its append was cut off.
        if (rec_end > file_end) break;
        ssize_t got = read_exact_at(fd, buffer.get(), rec.length, at + static_cast<off_t>(sizeof rec));
        if (got != static_cast<ssize_t>(rec.length) || crc32(buffer.get(), rec.length) != rec.old_crc) {
          // A bad checksum is forgiven only on a record ending exactly at the end of the file,
          // where it can be an unfinished append. Anywhere earlier, it means damage.
          if (rec_end == file_end) break;
          printf("Error: undo record at offset %lld fails its checksum\n", static_cast<long long>(at));
          return -1;
        }
        offsets.push_back(at);
        ++count;
        at = rec_end;
        if (file_end - at < static_cast<off_t>(undo_record_header_size)) break;
        continue;
      }
      // Zeros up to the end are taken as a tail whose data was never stored; other content here is
      // damage.
      if (range_is_zero(fd, at, file_end)) break;
      printf("Error: undo file damaged at offset %lld\n", static_cast<long long>(at));
      return -1;
    }
  }
  if (record_offsets) *record_offsets = std::move(offsets);
  if (good_end) *good_end = at;
  return count;
}

// Creates the journal or continues an existing one. force overrides only the serial mismatch; a
// damaged file is refused regardless.
int open_undo_for_append(const char* path, int device, int force) {
  uint64_t device_serial = volume_serial(device);
  int fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0) {
    printf("Error: cannot open undo file %s: %s\n", path, strerror(errno));
    if (fd >= 0) close(fd);
    return -1;
  }
  if (st.st_size > 0) {
    uint64_t file_serial = 0;
    off_t good_end = 0;
    long records = read_undo_file(fd, &file_serial, nullptr, &good_end);
    if (records < 0) {
      printf("Error: refusing to append to %s\n", path);
      close(fd);
      return -1;
    }
    // A serial of 0 on either side is treated as unknown and skips the comparison.
    if (file_serial != 0 && device_serial != 0 && file_serial != device_serial && !force) {
      printf("Error: %s was written for another volume (serial %016llx, this one %016llx)\n", path,
             static_cast<unsigned long long>(file_serial), static_cast<unsigned long long>(device_serial));
      close(fd);
      return -1;
    }
    // The tail has to go before appending, since a later walk would stop or fail at it and never
    // reach the records behind it.
    if (good_end < st.st_size && (ftruncate(fd, good_end) != 0 || fsync(fd) != 0)) {
      printf("Error: cannot drop the torn tail of %s: %s\n", path, strerror(errno));
      close(fd);
      return -1;
    }
    printf("Appending to undo file %s (%ld records)\n", path, records);
  } else {
    UndoFileHeader header{};
    std::memcpy(header.magic, "QVNTUNDO", 8);
    header.version = undo_version;
    header.header_size = undo_header_size;
    header.volume_serial = device_serial;
    if (write_all(fd, &header, sizeof header) != 0 || fsync(fd) != 0) {
      printf("Error: cannot write undo file %s: %s\n", path, strerror(errno));
      close(fd);
      return -1;
    }
    fsync_parent_directory(path);
  }
  // journal_piece appends at the current file position and also uses it as the point to cut back
  // to.
  if (lseek(fd, 0, SEEK_END) < 0) {
    close(fd);
    return -1;
  }
  // Set only once the file is fully ready, so a failed open does not turn journaling on.
  undo_fd = fd;
  return 0;
}

// The descriptor is closed and cleared even if the sync fails; -1 then tells the caller that the
// journal may not be on disk.
int close_undo_file() {
  if (undo_fd < 0) return 0;
  int rc = fsync(undo_fd) == 0 ? 0 : -1;
  close(undo_fd);
  undo_fd = -1;
  return rc;
}

// Returns 0 when applied, 2 when the volume changed since the repair, and -1 on other failures.
// force skips the serial and change checks, but not the device bounds or the record checksums.
int apply_undo(int device, const char* path, int force) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    printf("Error: cannot open undo file %s: %s\n", path, strerror(errno));
    return -1;
  }
  struct FdCloser {
    int fd;
    ~FdCloser() { close(fd); }
  } closer{fd};

  uint64_t file_serial = 0;
  std::vector<off_t> offsets;
  long count = read_undo_file(fd, &file_serial, &offsets, nullptr);
  if (count < 0) return -1;
  // A torn tail is what a crash while saving a record leaves: that record's write never reached the
  // device, so the whole records before it are the complete rollback.

  uint64_t device_serial = volume_serial(device);
  bool serial_mismatch = file_serial != 0 && device_serial != 0 && file_serial != device_serial;
  if (serial_mismatch && !force) {
    printf("Error: %s was written for another volume (serial %016llx, this one %016llx); use --force to "
           "apply it anyway\n",
           path, static_cast<unsigned long long>(file_serial), static_cast<unsigned long long>(device_serial));
    return -1;
  }

  off_t device_size = lseek(device, 0, SEEK_END);
  std::vector<UndoRecord> headers;
  headers.reserve(offsets.size());
  // The records are checked against the device size before the first restore, so one that does not
  // fit stops the undo with the device untouched.
  for (off_t at : offsets) {
    UndoRecord rec{};
    if (read_exact_at(fd, &rec, sizeof rec, at) != static_cast<ssize_t>(sizeof rec)) return -1;
    if (device_size < 0 || rec.device_offset > static_cast<uint64_t>(device_size) ||
        rec.length > static_cast<uint64_t>(device_size) - rec.device_offset) {
      printf("Error: undo record at offset %lld lies outside the device (%u bytes at %llu): undo refused\n",
             static_cast<long long>(at), rec.length, static_cast<unsigned long long>(rec.device_offset));
      return -1;
    }
    headers.push_back(rec);
  }

  std::unique_ptr<uint8_t[]> buffer(new (std::nothrow) uint8_t[undo_max_record]);
  if (!buffer) return -1;

  if (!force && count > 0) {
    long changed = count_changed_regions(device, headers, buffer.get());
    if (changed < 0) return -1;
    if (changed > 0) {
      printf("Error: the volume changed after the repair (%ld regions no longer hold what the repair wrote,\n"
             "       e.g. it was mounted read-write since): undo refused; --force applies it anyway\n",
             changed);
      return 2;
    }
  }

  printf("Restoring %ld undo records from %s\n", count, path);
  // Where records overlap, the oldest holds the original bytes and must land last. If a block went
  // from A to B to C, record 0 holds A and record 1 holds B; restoring B and then A ends at A.
  for (size_t k = headers.size(); k-- > 0;) {
    const UndoRecord& rec = headers[k];
    ssize_t got = read_exact_at(fd, buffer.get(), rec.length, offsets[k] + static_cast<off_t>(sizeof rec));
    if (got != static_cast<ssize_t>(rec.length) || crc32(buffer.get(), rec.length) != rec.old_crc) {
      // A short read or a checksum mismatch sets no errno, so one is supplied for the message.
      if (got >= 0) errno = EIO;
      printf("Error: restoring %u bytes at %lld failed: %s\n", rec.length,
             static_cast<long long>(rec.device_offset), strerror(errno));
      return -1;
    }
    // A failure here leaves the newer records restored and the older ones not, a state that
    // count_changed_regions accepts when the undo is run again.
    ssize_t put = undo_write(device, buffer.get(), rec.length, static_cast<off_t>(rec.device_offset));
    if (put != static_cast<ssize_t>(rec.length)) {
      if (put >= 0) errno = EIO;
      printf("Error: restoring %u bytes at %lld failed: %s\n", rec.length,
             static_cast<long long>(rec.device_offset), strerror(errno));
      return -1;
    }
  }
  printf("✓ Undo file applied\n");
  return 0;
}

}  // namespace ntfsmend
