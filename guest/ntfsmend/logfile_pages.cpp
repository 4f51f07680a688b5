/*
 * Decides whether restart pages, record pages and single records of the log can be believed, and
 * finds a record again from its LSN. The checks return 0 for a pass and -1 for a refusal and
 * change nothing; the caller keeps the per-client tables and decides what a refusal costs. An LSN
 * carries a sequence number in its high bits and a file position in units of 8 bytes in its low
 * bits, and lsn_to_offset turns it into a position for the others. Both record lookups go through
 * the caller's page reader and test the page before they use a length or offset in it.
 */
#include "guest/ntfsmend/logfile_pages.hpp"

#include <algorithm>
#include <cstring>

#include "guest/ntfsmend/log_operations.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

bool valid_data_length(uint32_t length, uint32_t page_size) { return length != 0 && length % 8 == 0 && length <= page_size; }

bool client_in_range(uint16_t client, uint32_t log_clients) { return client < log_clients; }

}  // namespace

// The left shift drops the sequence number off the top, and the shorter right shift leaves the
// rest multiplied by 8. With 40 bits, LSN 0x5001000 loses the 5, and its low 24 bits, 0x1000,
// become offset 0x8000. Widths of 64 and more are caught first because C++ does not define such a
// shift.
bool lsn_to_offset(uint64_t lsn, uint32_t bits, uint64_t* offset) {
  uint64_t o = bits > 3 ? (bits >= 64 ? 0 : (lsn << bits) >> (bits - 3)) : lsn * 8;
  if (o % 8 != 0) return false;
  *offset = o;
  return true;
}

// On success out points into bytes, so that buffer must outlive the RestartArea. Equal keys keep
// the first page.
RestartPick pick_restart_page(uint8_t* bytes, uint32_t size, uint32_t system_page, RestartArea* out) {
  const uint8_t* chosen = nullptr;
  uint64_t chosen_key = 0;
  // Visits offset 0 and offset system_page. Testing size first keeps size - system_page from
  // wrapping; a buffer of 4096 bytes with system_page 4096 still gets its one page examined.
  for (uint32_t at = 0; system_page != 0 && at <= system_page && size >= system_page && at <= size - system_page;
       at += system_page) {
    uint8_t* p = bytes + at;
    if (std::memcmp(p, "RSTR", 4) != 0 && std::memcmp(p, "CHKD", 4) != 0) continue;
    // An update sequence count of 0 leaves nothing to fix up, so such a page is taken as it
    // stands.
    if (get_u16(p + 6) != 0 && post_read_fixup(p, system_page, false) != 0) continue;
    const uint16_t area = get_u16(p + 24);
    if (area % 8 != 0 || uint32_t{area} + 48 > system_page) continue;
    const uint64_t key = std::memcmp(p, "CHKD", 4) == 0 ? get_u64(p + 8) : get_u64(p + area);
    // The second page wins only with a greater key, compared as signed numbers.
    if (!chosen || static_cast<int64_t>(key) > static_cast<int64_t>(chosen_key)) {
      chosen = p;
      chosen_key = key;
    }
  }
  if (!chosen) return RestartPick::no_valid_page;
  const uint16_t area_offset = get_u16(chosen + 24);
  const uint8_t* area = chosen + area_offset;
  const uint16_t length = get_u16(area + 20), client_array = get_u16(area + 22);
  if (length == 0 || uint32_t{area_offset} + length > system_page) return RestartPick::bad_area_length;
  // The client array must start past the 48 fixed bytes of the area and leave 96 bytes in the
  // page, which covers the restart LSN that log_walk_setup reads from it.
  if (client_array < 48 || uint32_t{area_offset} + client_array + 96 > system_page) return RestartPick::bad_client_array;
  *out = RestartArea{chosen, area, client_array};
  return RestartPick::ok;
}

int compare_lsn(uint64_t a, uint64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

int check_record_page(const uint8_t* page, uint32_t log_page_size, uint32_t data_offset) {
  if (std::memcmp(page, "RCRD", 4) != 0) return -1;
  uint16_t usa_ofs = get_u16(page + 4), usa_count = get_u16(page + 6);
  if (usa_ofs < 64 || uint32_t{usa_ofs} + 2u * usa_count > log_page_size) return -1;
  if (data_offset < 64 || data_offset % 8 != 0 || data_offset >= log_page_size) return -1;
  uint16_t next = get_u16(page + rcrd_next_record_offset);
  // The next free offset may equal the page size, which is how a full page looks. The walks use it
  // as the end of the records, so it must never point past the page.
  if (next == 0 || next < data_offset || next > log_page_size || next % 8 != 0) return -1;
  if (next != log_page_size && (get_u32(page + rcrd_flags) & 1)) return -1;
  uint16_t count = get_u16(page + rcrd_page_count), position = get_u16(page + rcrd_page_position);
  // Positions count from 0, so a count of 3 admits 0 to 2. A count of 0 wraps to 65535 in the cast
  // and admits any position; gather refuses that count later.
  if (position > static_cast<uint16_t>(count - 1)) return -1;
  return 0;
}

int check_log_record_position(const uint8_t* page, uint64_t page_offset, uint64_t log_size, uint32_t log_page_size,
                              uint32_t data_offset, uint32_t seq_number_bits, uint64_t this_lsn,
                              uint64_t client_previous_lsn, uint64_t client_undo_next_lsn, uint64_t page_last_end_lsn,
                              uint64_t page_last_lsn, uint64_t current_lsn, uint16_t record_flags,
                              uint32_t record_offset) {
  (void)page;
  if (this_lsn == 0) return -1;
  if (current_lsn != 0 && this_lsn > current_lsn) return -1;
  if (page_last_lsn != 0 && this_lsn > page_last_lsn) return -1;
  if (this_lsn < page_last_end_lsn) return -1;
  uint64_t offset = 0;
  if (!lsn_to_offset(this_lsn, seq_number_bits, &offset) || offset >= log_size) return -1;
  // The page the LSN maps to must be the page in hand; a leftover record from another place in the
  // log fails here.
  if (offset / log_page_size * log_page_size != page_offset) return -1;
  if (offset < page_offset + data_offset || offset >= page_offset + log_page_size) return -1;
  if (!(record_flags & log_record_spans_pages) && page_offset + record_offset != offset) return -1;
  uint64_t other = 0;
  if (client_previous_lsn != 0 &&
      (client_previous_lsn >= this_lsn || !lsn_to_offset(client_previous_lsn, seq_number_bits, &other) ||
       other >= log_size))
    return -1;
  // Unlike the previous LSN, the undo link may equal this_lsn. The undo phase catches such a link
  // to itself as a loop.
  if (client_undo_next_lsn != 0 &&
      (client_undo_next_lsn > this_lsn || !lsn_to_offset(client_undo_next_lsn, seq_number_bits, &other) ||
       other >= log_size))
    return -1;
  return 0;
}

// The back link must name exactly the last record seen for the client. A link of 0 marks a first
// record and passes only while the table still holds 0.
int check_client_previous_lsn(uint16_t client, uint64_t previous, const std::vector<uint64_t>& last_lsn,
                              uint32_t log_clients) {
  if (last_lsn.empty() || log_clients == 0) return 0;
  if (!client_in_range(client, log_clients) || client >= last_lsn.size()) return -1;
  return previous != 0 ? (last_lsn[client] != 0 && last_lsn[client] == previous ? 0 : -1)
                       : (last_lsn[client] == 0 ? 0 : -1);
}

// Back links may not move backwards: after a last link of 100, a link of 100 or 120 passes and 90
// is refused.
int check_client_lsn_order(uint16_t client, uint64_t previous, const std::vector<uint64_t>& last_previous,
                           uint32_t log_clients, uint64_t this_lsn) {
  if (last_previous.empty() || log_clients == 0) return 0;
  if (!client_in_range(client, log_clients) || client >= last_previous.size()) return -1;
  if (previous == 0) return 0;
  if (previous >= this_lsn) return -1;
  return last_previous[client] != 0 && last_previous[client] < previous ? -1 : 0;
}

// A chained record repeats the stored number, and a first record (previous 0) carries the next
// one: with 7 stored, 7 passes for the former and 8 for the latter. The cast makes 65535 wrap to
// 0. A stored 0 means unknown and accepts any number.
int check_client_sequence(uint16_t client, uint16_t seq_number, uint64_t previous, const std::vector<uint16_t>& sequence,
                          uint32_t log_clients) {
  if (sequence.empty() || log_clients == 0) return 0;
  if (!client_in_range(client, log_clients) || client >= sequence.size()) return -1;
  uint16_t entry = sequence[client];
  if (entry == 0) return 0;
  return seq_number == (previous != 0 ? entry : static_cast<uint16_t>(entry + 1)) ? 0 : -1;
}

void reset_client_sequence(uint16_t client, uint32_t log_clients, std::vector<uint16_t>& sequence) {
  if (client < log_clients && client < sequence.size()) sequence[client] = 0;
}

// Forgets the sequence of each client named on a rejected page, so that its next record is not
// held against numbers from before the gap. A bad length ends the walk, since the next header
// cannot be located without it.
void reset_page_client_sequences(const uint8_t* page, uint32_t log_page_size, uint32_t data_offset,
                                 uint32_t log_clients, std::vector<uint16_t>& sequence) {
  const uint32_t next = get_u16(page + rcrd_next_record_offset);
  for (uint32_t at = data_offset; at + log_record_header_size <= next && at + log_record_header_size <= log_page_size;) {
    const uint8_t* r = page + at;
    uint32_t length = get_u32(r + 24);
    if (!valid_data_length(length, log_page_size)) return;
    reset_client_sequence(get_u16(r + 30), log_clients, sequence);
    at += (log_record_header_size + length + 7) / 8 * 8;
  }
}

// Tries the page the LSN maps to first and falls back to scanning other pages. Returns 0 with the
// complete client data, or -1, in which case out may be partly filled and must not be used.
int find_log_record(LogPageReader read, void* context, const LogGeometry& g, uint64_t lsn, FoundLogRecord* out) {
  const uint64_t area = 2ull * g.page_size;
  if (g.page_size == 0 || area >= g.log_size) return -1;
  const uint64_t pages = (g.log_size - area) / g.page_size;
  std::vector<uint8_t> page(g.page_size);
  std::vector<uint64_t> order;
  uint64_t at = 0;
  if (g.seq_number_bits != 0 && lsn_to_offset(lsn, g.seq_number_bits, &at) && at < g.log_size)
    order.push_back(at / g.page_size * g.page_size);
  for (uint64_t k = 1; k < pages; ++k) {
    uint64_t offset = area + k * g.page_size;
    if (order.empty() || order.front() != offset) order.push_back(offset);
  }
  for (uint64_t offset : order) {
    if (!read(context, offset, page.data()) || check_record_page(page.data(), g.page_size, g.data_offset) != 0) continue;
    const uint32_t next = get_u16(page.data() + rcrd_next_record_offset);
    for (uint32_t pos = g.data_offset; pos + log_record_header_size <= next;) {
      const uint8_t* r = page.data() + pos;
      const uint32_t length = get_u32(r + 24);
      if (!valid_data_length(length, g.page_size)) break;
      // Bytes left for client data after this header. With next 4096 and pos 4000 that is 48, so a
      // length of 200 has to continue on later pages.
      const int64_t room = static_cast<int64_t>(next) - log_record_header_size - pos;
      if (room < 0) break;
      if (get_u64(r) == lsn) {
        out->record_type = get_u32(r + 32);
        std::memcpy(out->header, r, log_record_header_size);
        if (length <= room) {
          out->data.assign(r + log_record_header_size, r + log_record_header_size + length);
          return 0;
        }
        if (!(get_u16(r + 40) & log_record_spans_pages)) break;
        // The rest follows on the next pages, each behind its own copy of the header.
        out->data.assign(r + log_record_header_size, r + log_record_header_size + room);
        std::vector<uint8_t> more(g.page_size);
        for (uint64_t o = offset + g.page_size; o < g.log_size && out->data.size() < length; o += g.page_size) {
          if (!read(context, o, more.data()) || check_record_page(more.data(), g.page_size, g.data_offset) != 0) break;
          const uint8_t* copy = more.data() + g.data_offset;
          uint32_t more_next = get_u16(more.data() + rcrd_next_record_offset);
          // Testing that a header fits before more_next also keeps the subtraction below from
          // wrapping.
          if (g.data_offset + log_record_header_size > more_next || get_u64(copy) != lsn || get_u32(copy + 24) != length)
            break;
          uint32_t take = std::min<uint32_t>(static_cast<uint32_t>(length - out->data.size()),
                                             more_next - g.data_offset - log_record_header_size);
          out->data.insert(out->data.end(), copy + log_record_header_size, copy + log_record_header_size + take);
        }
        // Only a fully gathered record counts: a length of 200 with 48 bytes on the first page
        // needs 152 more. Otherwise the search moves on to the next candidate page.
        if (out->data.size() == length) return 0;
        break;
      }
      pos += (log_record_header_size + length + 7) / 8 * 8;
    }
  }
  return -1;
}

// Confirms that a back link leads to a real record of the same type and client, reading just the
// page it maps to. A transaction of 0 skips the transaction comparison, and a null states skips
// the test that the transaction is still in the table.
int verify_previous_record(LogPageReader read, void* context, const LogGeometry& g, uint64_t lsn, uint16_t client,
                           uint32_t record_type, uint32_t transaction, const std::vector<uint8_t>* states) {
  uint64_t offset = 0;
  if (!lsn_to_offset(lsn, g.seq_number_bits, &offset) || offset >= g.log_size || offset < 2ull * g.page_size) return -1;
  const uint64_t page_offset = offset / g.page_size * g.page_size;
  std::vector<uint8_t> page(g.page_size);
  if (!read(context, page_offset, page.data()) || check_record_page(page.data(), g.page_size, g.data_offset) != 0)
    return -1;
  const uint64_t at = offset - page_offset;
  const uint32_t next = get_u16(page.data() + rcrd_next_record_offset);
  if (at < g.data_offset || at + log_record_header_size > next) return -1;
  const uint8_t* r = page.data() + at;
  const uint32_t type = get_u32(r + 32);
  if (get_u64(r) != lsn || (type != 1 && type != 2) || type != record_type || get_u16(r + 30) != client) return -1;
  if (type == 1) {
    const uint32_t t = get_u32(r + 36);
    if (transaction != 0 && t != transaction) return -1;
    if (states && (t >= states->size() || (*states)[t] == 0)) return -1;
  }
  const uint32_t length = get_u32(r + 24);
  if (!valid_data_length(length, g.page_size)) return -1;
  const int64_t room = static_cast<int64_t>(next) - log_record_header_size - static_cast<int64_t>(at);
  if (room < 0) return -1;
  const bool spans = get_u16(r + 40) & log_record_spans_pages;
  // Fitting the page and carrying the spanning flag must exclude each other: a record that fits
  // with the flag set is refused, and so is one that is too long without it.
  return (length <= room) != spans ? 0 : -1;
}

}  // namespace ntfsmend
