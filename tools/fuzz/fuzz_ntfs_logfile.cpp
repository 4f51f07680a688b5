// Feeds bytes to ntfsmend as $LogFile pages: the restart page choice, record page and record checks,
// the client chain checks, finding records by LSN in a log made of the input, and the operation
// header and analysis tables of every record found.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/log_operations.hpp"
#include "guest/ntfsmend/logfile_pages.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace {

constexpr uint32_t page_size = 1024;

struct Log {
  std::vector<uint8_t> bytes;
};

bool read_page(void* context, uint64_t offset, uint8_t* page) {
  auto* log = static_cast<Log*>(context);
  if (offset + 64 > log->bytes.size()) return false;
  size_t take = std::min<size_t>(page_size, log->bytes.size() - offset);
  std::memcpy(page, log->bytes.data() + offset, take);
  std::memset(page + take, 0, page_size - take);
  return ntfsmend::post_read_fixup(page, page_size, false) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 64 || size > 16 * page_size) return 0;
  std::vector<uint8_t> restart(data, data + std::min<size_t>(size, 2 * page_size));
  ntfsmend::RestartArea area;
  uint32_t bits = 44;
  if (ntfsmend::pick_restart_page(restart.data(), static_cast<uint32_t>(restart.size()), page_size, &area) ==
      ntfsmend::RestartPick::ok)
    bits = ntfsmend::get_u32(area.area + 16);

  Log log{std::vector<uint8_t>(data, data + size)};
  ntfsmend::LogGeometry g{log.bytes.size(), page_size, 64u + (data[0] & 0x38u), bits};
  ntfsmend::LogTables tables;
  ntfsmend::ClientTables clients;
  clients.last_lsn.assign(4, 0);
  clients.last_previous.assign(4, 0);
  clients.sequence.assign(4, 0);
  std::vector<uint8_t> page(page_size);
  for (uint64_t offset = 0; offset + 64 <= log.bytes.size(); offset += page_size) {
    if (!read_page(&log, offset, page.data()) || ntfsmend::check_record_page(page.data(), page_size, g.data_offset) != 0)
      continue;
    const uint32_t next = ntfsmend::get_u16(page.data() + ntfsmend::rcrd_next_record_offset);
    for (uint32_t pos = g.data_offset; pos + 48 <= next;) {
      const uint8_t* r = page.data() + pos;
      const uint32_t length = ntfsmend::get_u32(r + 24);
      if (length == 0 || length % 8 != 0 || length > page_size) break;
      const uint64_t lsn = ntfsmend::get_u64(r), previous = ntfsmend::get_u64(r + 8);
      const uint16_t client = ntfsmend::get_u16(r + 30);
      (void)ntfsmend::check_log_record_position(page.data(), offset, g.log_size, page_size, g.data_offset, bits, lsn,
                                                previous, ntfsmend::get_u64(r + 16), 0, 0, 0,
                                                ntfsmend::get_u16(r + 40), pos);
      (void)ntfsmend::check_client_previous_lsn(client, previous, clients.last_lsn, 4);
      (void)ntfsmend::check_client_lsn_order(client, previous, clients.last_previous, 4, lsn);
      (void)ntfsmend::check_client_sequence(client, ntfsmend::get_u16(r + 28), previous, clients.sequence, 4);
      (void)ntfsmend::verify_previous_record(read_page, &log, g, previous, client, 1, 0, &tables.states);
      ntfsmend::FoundLogRecord found;
      if (ntfsmend::find_log_record(read_page, &log, g, lsn, &found) == 0 && !found.data.empty())
        ntfsmend::load_open_attribute_table(found.header, found.data.data(), static_cast<uint32_t>(found.data.size()),
                                            tables, data[1] & 1, 8, 512, false);
      ntfsmend::reset_page_client_sequences(page.data(), page_size, g.data_offset, 4, clients.sequence);
      pos += (48 + length + 7) / 8 * 8;
    }
  }
  return 0;
}
