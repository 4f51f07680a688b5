#pragma once
// The $LogFile's logged operations: the analysis tables built from them, their redo and undo, and the
// byte patches they become on the volume.
#include <cstdint>
#include <vector>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/repair_options.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

constexpr uint32_t log_record_header_size = 48;
constexpr uint32_t log_operation_header_size = 80;

// Operation codes the replay meets by name.
enum LogOperation : uint16_t {
  op_noop = 0x00,
  op_compensation = 0x01,
  op_initialize_file_record = 0x02,
  op_update_resident_value = 0x07,
  op_update_non_resident_value = 0x08,
  op_delete_dirty_clusters = 0x0A,
  op_set_new_attribute_sizes = 0x0B,
  op_hot_fix = 0x17,
  op_prepare_transaction = 0x19,
  op_commit_transaction = 0x1A,
  op_forget_transaction = 0x1B,
  op_open_non_resident_attribute = 0x1C,
  op_open_attribute_table_dump = 0x1D,
  op_attribute_names_dump = 0x1E,
  op_dirty_page_table_dump = 0x1F,
  op_transaction_table_dump = 0x20,
  op_set_bits = 0x15,
  op_clear_bits = 0x16,
};

// The operation header at the start of a client record's data (after its copy of the record header).
struct LogOperationHeader {
  uint16_t redo_operation, undo_operation;
  uint16_t redo_offset, redo_length, undo_offset, undo_length;
  uint16_t target_attribute, lcns_to_follow;
  uint16_t record_offset, attribute_offset, cluster_block_offset;
  uint64_t target_vcn;
};

struct OpenAttribute {
  uint64_t mft_record = 0;
  uint32_t type = 0;
  std::vector<uint16_t> name;
};

struct DirtyPage {
  uint32_t target_attribute;
  uint64_t target_vcn;
  uint64_t oldest_lsn;
  std::vector<uint64_t> lcns;
};

struct UndoEntry {
  uint64_t this_lsn;
  LogOperationHeader op;
  std::vector<uint8_t> data;
  uint64_t undo_next_lsn;
  uint32_t transaction;
  bool applied = false;
};

enum TransactionState : uint8_t { transaction_none = 0, transaction_active = 1, transaction_prepared = 2,
                                  transaction_committed = 3 };

struct LogTables {
  std::vector<OpenAttribute> open_attributes;
  std::vector<DirtyPage> dirty_pages;
  bool dirty_pages_seen = false;
  std::vector<uint8_t> states;      // by transaction id; one capacity with undo_next
  std::vector<uint64_t> undo_next;
  std::vector<UndoEntry> undo;
  // What the replay did with the operations it met.
  uint64_t redone = 0, current = 0, reported = 0, failed = 0;
};

// Grows the tables to hold an index (capacities 16, 32, ... and 64, 128, ...); 0 or -1.
int grow_open_attribute_table(std::vector<OpenAttribute>& table, uint32_t index);
int grow_transaction_states(uint32_t index, LogTables& tables);

// The operation header of a record's client data when it passes every check; false otherwise.
bool read_operation_header(const uint8_t* header, const uint8_t* data, uint32_t length, uint8_t sectors_per_cluster,
                           uint16_t bytes_per_sector, LogOperationHeader* op);

void load_open_attribute_table(const uint8_t* header, const uint8_t* data, uint32_t length, LogTables& tables,
                               uint16_t major_version, uint8_t sectors_per_cluster, uint16_t bytes_per_sector,
                               bool verbose);

// Where operations land on the volume.
struct LogTarget {
  int device;
  const RepairOptions& options;
  const VolumeGeometry& volume;
  const MftRuns& runs;
};

void redo_log_records(const LogTarget& target, LogTables& tables, const uint8_t* header, const uint8_t* data,
                      uint32_t length, bool undo_flag);
// Applies one in-place update at its logged position when the target is older than lsn (0: no test);
// other operations are reported, not applied. 0 done or nothing to do, 1 reported, 2 the target already
// holds this change or a later one, -1 failed.
int apply_mft_patch(const LogTarget& target, const LogTables& tables, const LogOperationHeader& op, uint16_t code,
                    const uint8_t* data, uint32_t length, uint64_t lsn);

}  // namespace ntfsmend
