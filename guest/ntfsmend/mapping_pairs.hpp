#pragma once
// Run lists (mapping pairs) of non-resident attributes.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace ntfsmend {

constexpr int max_runs_per_list = 100000;

// Bytes used by one run, 0 at the end of the list, -1 when the run is invalid.
// lcn carries the previous run's LCN in and this run's LCN out (unchanged for a sparse run).
int decode_mapping_pair(const uint8_t* run, size_t left, int64_t* lcn, int64_t* length, bool* sparse);
// Copies a validated run list (through its terminating 0); 0 or -1.
int copy_mapping_pairs(const uint8_t* attr, uint32_t pairs_offset, uint32_t attr_length,
                       std::vector<uint8_t>* copy, uint64_t clusters);
// Maps a VCN (counted from the attribute's first run) to its LCN; 0, or -1.
int vcn_to_lcn(const uint8_t* attr, uint64_t vcn, int64_t* lcn, bool* sparse);
// The same, also giving the clusters from vcn to the end of its run.
int vcn_to_lcn_span(const uint8_t* attr, uint64_t vcn, int64_t* lcn, bool* sparse, uint64_t* clusters_left);
// True when count clusters from vcn lie in one non-sparse run and inside the volume; lcn is the first.
bool clusters_in_run_and_volume(const uint8_t* attr, uint64_t vcn, uint64_t count, uint64_t volume_clusters,
                                int64_t* lcn);
// The signed delta of a run header of o bytes; 8 bytes are the value itself.
int64_t read_run_delta(const uint8_t* p, int o);
uint64_t read_run_length(const uint8_t* p, int l);

}  // namespace ntfsmend
