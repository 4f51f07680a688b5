#pragma once
// The $MFT's runs, and reading and writing MFT record N through them.
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace ntfsmend {

// One piece of the $MFT's $DATA: VCNs [lowest_vcn, end_vcn) and a private copy of its run list.
struct MftRunFragment {
  uint64_t lowest_vcn = 0;
  uint64_t end_vcn = 0;
  std::vector<uint8_t> mapping_pairs;
};
// In discovery order: the base record's pieces, then the extents in attribute-list order. Empty: none.
using MftRuns = std::vector<MftRunFragment>;

MftRuns collect_mft_runs(int device, const uint8_t* boot, uint64_t mft_cluster, uint32_t record_size,
                         uint64_t clusters, bool verbose);
inline void free_mft_runs(MftRuns& runs) { runs.clear(); }
int mft_record_offset(const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                      uint64_t* offset);
// Records $MFTMirr holds copies of (the first records of the $MFT).
uint32_t mirrored_record_count(uint32_t cluster_size, uint32_t record_size);
// The mirror's copy of a low record, fixed up; false when it is not mirrored or not a valid copy.
bool read_mirror_record(int device, const uint8_t* boot, uint64_t record, uint32_t record_size, uint8_t* buffer,
                        bool verbose);
// Reads and fixes up record N; a torn low record is read from its copy in $MFTMirr instead.
int read_mft_record(int device, const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                    uint8_t* buffer, bool verbose);
int write_mft_record(int device, const uint8_t* boot, const MftRuns& runs, uint64_t record, uint32_t record_size,
                     uint8_t* record_data);
// Mirror slots hold copies of $MFT records: written with write_record_copy_at.
int write_mirror_record(int device, const uint8_t* boot, uint64_t mirror_cluster, uint32_t index,
                        uint32_t record_size, uint8_t* record_data);
// Applies the fixups to a fixed-up record, writes it at offset through the undo writer and restores it.
int write_record_at(int device, uint8_t* record_data, uint32_t record_size, off_t offset);
// The same for a copy of a record that stays where it is: the copy keeps the source's update
// sequence number, so both lie on disk byte for byte alike (ntfs-3g compares them whole).
int write_record_copy_at(int device, uint8_t* record_data, uint32_t record_size, off_t offset);
// Records that the runs of the fragments really map (a piece's highest VCN alone may be damage).
uint64_t mft_records_mapped(const MftRuns& runs, uint32_t cluster_size, uint32_t record_size);
bool records_differ(const uint8_t* a, const uint8_t* b, uint32_t size);
// Whether a fixed-up copy of low record n is fit to be copied over the other copy: in use, a base
// record carrying its own number, its attributes and run lists whole.
bool mft_record_sound(uint8_t* record, uint32_t size, uint64_t n);

}  // namespace ntfsmend
