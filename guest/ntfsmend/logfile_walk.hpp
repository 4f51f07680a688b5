#pragma once
// The replay's passes over the record pages of a $LogFile: the analysis pass builds the tables, the redo
// pass applies what may be applied, and the undo phase rolls back transactions that never committed.
#include <cstdint>

#include "guest/ntfsmend/log_operations.hpp"
#include "guest/ntfsmend/logfile_pages.hpp"

namespace ntfsmend {

// Damage met in the log: such records are skipped, and a log that had any is not cleared.
struct LogDamage {
  uint64_t torn_pages = 0, bad_lsns = 0, long_records = 0, loops = 0;
};

struct LogWalkSetup {
  LogGeometry geometry;
  uint32_t log_clients;
  uint64_t current_lsn;
  uint16_t major_version;  // of the restart page: the open-attribute entry layout
  uint64_t first_page;     // log offset of the first record page
  uint64_t pages;          // record pages
  uint64_t client_restart_lsn;
};

struct LogWalkOutcome {
  LogTables tables;
  LogDamage damage;
};

// Log pages are held whole in memory: neither page size may exceed this.
constexpr uint32_t max_log_page_bytes = 1u << 16;

enum class LogSetup { ok, unsupported_page_size, too_small, no_record_pages };
// The walk's geometry from the chosen restart page and the system page size it was read with.
LogSetup log_walk_setup(const RestartArea& restart, uint32_t system_page, uint64_t log_size, LogWalkSetup* out);

// Pages are read through read (one log page at a log offset, fixed up); operations land on target.
void walk_log(const LogTarget& target, LogPageReader read, void* context, const LogWalkSetup& setup,
              LogWalkOutcome* out);

}  // namespace ntfsmend
