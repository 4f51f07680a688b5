/*
 * Reads MFT record 5 directly from the device and judges whether it can serve as the root
 * directory. An unreadable boot sector or record gives -1, which the run counts as a critical
 * error. A record that is invalid or no directory ends the check with 1. Otherwise the attribute
 * walk counts the faults, and each one also goes to the damage registry.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/device_io.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

int check_root_directory(int device, const RepairOptions& options) {
  if (options.verbose) printf("Analyzing directory index structures...\n");
  VolumeGeometry v{};
  // Cleared so that the message can tell a failed read from a short one, which sets no errno.
  errno = 0;
  BootLoad load = load_volume_geometry(device, &v, options.verbose);
  if (load == BootLoad::unreadable) {
    printf("Error: Cannot read boot sector: %s\n", errno ? strerror(errno) : "short read");
    return -1;
  }
  if (load != BootLoad::ok) {
    printf("Error: Invalid NTFS geometry in boot sector\n");
    return -1;
  }
  const uint32_t rs = v.record_size;
  std::vector<uint8_t> record(rs);
  // The offset counts from the start of the $MFT without its runlist: with 1024-byte records, 5120
  // bytes in.
  ssize_t got = read_exact_at(device, record.data(), rs, static_cast<off_t>(v.mft_offset + 5ull * rs));
  if (got != static_cast<ssize_t>(rs)) {
    printf("Error: Cannot read Root Directory MFT record: %s\n", got < 0 ? strerror(errno) : "short read");
    return -1;
  }
  // The fixup must come first, since the stored record holds check values in the last two bytes of
  // each sector.
  if (post_read_fixup(record.data(), rs, options.verbose) != 0 || !has_file_magic(record.data())) {
    report_damage(Damage::root_record_invalid);
    return 1;
  }
  if (!(record_flags(record.data()) & record_is_directory)) {
    report_damage(Damage::root_not_a_directory);
    return 1;
  }
  if (options.verbose) printf("Root Directory MFT Record is valid.\n");
  int issues = 0;
  bool found = false;
  AttributeWalk walk = attribute_walk_begin(record.data(), rs);
  while (uint8_t* a = next_attribute(walk)) {
    if (attr_type(a) != attr_index_root) continue;
    found = true;
    // The order matters: only a resident attribute has a value here, and its length must be known
    // before its first four bytes, the indexed attribute type, are read.
    if (attr_is_non_resident(a) || attr_value_length(a) < 32 || get_u32(resident_value(a)) != attr_file_name) {
      report_damage(Damage::root_index_type);
      ++issues;
    }
  }
  // A malformed record in which no index root was found counts twice, here and below.
  if (walk.malformed) {
    report_damage(Damage::root_malformed_attribute);
    ++issues;
  }
  if (!found) {
    report_damage(Damage::root_without_index_root);
    ++issues;
  }
  return issues;
}

}  // namespace ntfsmend
