#pragma once
// Linking a file into a directory's $I30 index: orphan recovery and the MFT scan's reattachment.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/repair_options.hpp"

namespace ntfsmend {

constexpr uint64_t root_directory_record = 5;

// The volume's $UpCase table (record 10); 0 or -1.
int load_upcase(int device, const uint8_t* boot, const MftRuns& runs, uint32_t record_size,
                std::vector<uint16_t>* table, bool verbose);

// Adds an entry to the resident root node of a directory held in memory: 0, -2 when the node already
// holds the name, -1 otherwise.
int insert_root_index_entry(uint8_t* directory, uint32_t record_size, const uint8_t* key, uint32_t key_length,
                            uint64_t file_record, uint16_t sequence, const std::vector<uint16_t>& upcase, bool verbose);
// Adds an entry to a leaf block of a directory's index allocation, on disk: 0 or -1. With dry_run set it
// writes nothing and tells whether the entry would fit.
int insert_large_index_entry(int device, const RepairOptions& options, const uint8_t* boot, uint8_t* directory,
                             uint32_t record_size, const uint8_t* key, uint32_t key_length, uint64_t file_record,
                             uint16_t sequence, const std::vector<uint16_t>& upcase);
// Adds an entry at its place in the collation order: to the root node of a small index (held in
// memory; root_changed then says the directory record must be written), or to the leaf block of a
// large one that the order leads to (written at once). 0, or -1 when the name is there or there is no room.
int insert_index_entry_in_order(int device, const RepairOptions& options, const uint8_t* boot, uint8_t* directory,
                                uint32_t record_size, const uint8_t* key, uint32_t key_length, uint64_t file_record,
                                uint16_t sequence, const std::vector<uint16_t>& upcase, bool* root_changed);
// The record that a directory's $I30 index lists under the name in key (a $FILE_NAME value), searched
// down through the index blocks; 0 when there is none.
uint64_t find_index_entry(int device, const uint8_t* boot, uint8_t* directory, uint32_t record_size, const uint8_t* key,
                          uint32_t key_length, const std::vector<uint16_t>& upcase);
// The same, for a directory whose $I30 INDEX_ROOT and INDEX_ALLOCATION (null: none) are given wherever
// its records hold them.
uint64_t find_index_entry_in(int device, const uint8_t* boot, uint8_t* root, const uint8_t* allocation,
                             const uint8_t* key, uint32_t key_length, const std::vector<uint16_t>& upcase);
// The child VCN to descend into for a key, from an index node's header: 0, or -1.
int find_index_position(const uint8_t* header, uint32_t index_length, const uint8_t* key, uint32_t key_length,
                        const std::vector<uint16_t>& upcase, uint64_t* child_vcn);

// Links record `orphan` (held in memory as read) into directory `directory` under each of `names` (its
// $FILE_NAME values), writing the directory and then the orphan; every $FILE_NAME of the orphan that names
// the folder of one of them is pointed at the directory, the others stay. 0 or -1.
int link_into_directory(int device, const RepairOptions& options, const uint8_t* boot, const MftRuns& runs,
                        uint8_t* orphan, uint32_t record_size, uint64_t orphan_record, uint64_t directory,
                        const std::vector<std::vector<uint8_t>>& names);
int reattach_orphan_to_root(int device, const RepairOptions& options, const uint8_t* boot, const MftRuns& runs,
                            uint8_t* orphan, uint32_t record_size, uint64_t orphan_record);

}  // namespace ntfsmend
