#pragma once
// Pages and records of the $LogFile: the checks every page and record must pass, the client chain
// checks, and finding a record by its LSN.
#include <cstdint>
#include <vector>

namespace ntfsmend {

constexpr uint32_t restart_page_min = 512;

// Record page header fields.
inline constexpr uint32_t rcrd_last_lsn = 8, rcrd_flags = 16, rcrd_page_count = 20, rcrd_page_position = 22,
                          rcrd_next_record_offset = 24, rcrd_last_end_lsn = 32, rcrd_page_offset = 60;
constexpr uint16_t log_record_spans_pages = 0x0001;

struct LogGeometry {
  uint64_t log_size = 0;
  uint32_t page_size = 0;    // log page size
  uint32_t data_offset = 0;  // first record in a record page
  uint32_t seq_number_bits = 0;
};

// The restart area the replay works from: the newer of the two restart pages.
struct RestartArea {
  const uint8_t* page = nullptr;
  const uint8_t* area = nullptr;
  uint16_t client_array = 0;
};
enum class RestartPick { ok, no_valid_page, bad_area_length, bad_client_array };
// Picks and checks the restart page among the bytes read from the start of the log (fixed up in place).
RestartPick pick_restart_page(uint8_t* bytes, uint32_t size, uint32_t system_page, RestartArea* out);

// The file offset of an LSN; false when it is not a multiple of 8.
bool lsn_to_offset(uint64_t lsn, uint32_t seq_number_bits, uint64_t* offset);
int compare_lsn(uint64_t a, uint64_t b);

int check_record_page(const uint8_t* page, uint32_t log_page_size, uint32_t data_offset);
int check_log_record_position(const uint8_t* page, uint64_t page_offset, uint64_t log_size, uint32_t log_page_size,
                              uint32_t data_offset, uint32_t seq_number_bits, uint64_t this_lsn,
                              uint64_t client_previous_lsn, uint64_t client_undo_next_lsn, uint64_t page_last_end_lsn,
                              uint64_t page_last_lsn, uint64_t current_lsn, uint16_t record_flags,
                              uint32_t record_offset);

// Per-client tables of a pass: empty vectors turn the checks off.
struct ClientTables {
  std::vector<uint64_t> last_lsn;
  std::vector<uint64_t> last_previous;
  std::vector<uint16_t> sequence;
};
int check_client_previous_lsn(uint16_t client, uint64_t client_previous_lsn, const std::vector<uint64_t>& last_lsn,
                              uint32_t log_clients);
int check_client_lsn_order(uint16_t client, uint64_t client_previous_lsn, const std::vector<uint64_t>& last_previous,
                           uint32_t log_clients, uint64_t this_lsn);
int check_client_sequence(uint16_t client, uint16_t seq_number, uint64_t client_previous_lsn,
                          const std::vector<uint16_t>& sequence, uint32_t log_clients);
void reset_client_sequence(uint16_t client, uint32_t log_clients, std::vector<uint16_t>& sequence);
void reset_page_client_sequences(const uint8_t* page, uint32_t log_page_size, uint32_t data_offset,
                                 uint32_t log_clients, std::vector<uint16_t>& sequence);

// Reads one log page at a log offset, fixed up; false when fewer than 64 bytes came back or the fixup failed.
using LogPageReader = bool (*)(void* context, uint64_t offset, uint8_t* page);

struct FoundLogRecord {
  std::vector<uint8_t> data;  // client data
  uint32_t record_type = 0;
  uint8_t header[48] = {};
};
int find_log_record(LogPageReader read, void* context, const LogGeometry& g, uint64_t lsn, FoundLogRecord* out);
int verify_previous_record(LogPageReader read, void* context, const LogGeometry& g, uint64_t lsn, uint16_t client,
                           uint32_t record_type, uint32_t transaction, const std::vector<uint8_t>* states);

}  // namespace ntfsmend
