/*
 * Replays the record pages in three phases: an analysis pass that fills the tables, a redo pass
 * over the same pages, and an undo phase for transactions that did not commit. Both passes share
 * walk_page, which checks each record against its position, its client's chain and its predecessor
 * before handle acts on it. The phases communicate through LogTables and damaged_transactions, so
 * their order is fixed. Damage does not stop the replay: the page or transaction concerned is left
 * out and counters tell the caller. log_walk_setup must succeed first, as the walk relies on the
 * geometry it has bounded.
 */
#include "guest/ntfsmend/logfile_walk.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/boot_sector.hpp"
#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {
namespace {

// State that starts afresh for each pass, so the redo pass meets the same chains from the
// beginning as the analysis did.
struct Pass {
  int number;  // 1 analysis, 2 redo
  ClientTables clients;
  // Last end LSN of the newest page accepted so far; a later page that ends below it is treated as
  // stale.
  uint64_t previous_page_end = 0;
  // The spanning record being gathered. page_count and next_position say which page has to come
  // next for it to continue.
  struct Pending {
    bool active = false;
    uint8_t header[48];
    uint16_t client;
    uint16_t page_count, next_position;
    uint32_t total;
    bool undo_flag;
    std::vector<uint8_t> data;
  } pending;
};

struct Replay {
  const LogTarget& log_target;
  LogPageReader read_page;
  void* reader;
  LogGeometry geometry;
  uint32_t log_clients;
  uint64_t current_lsn;
  // Records below this LSN are not handled; 0 sets no lower limit.
  uint64_t checkpoint = 0;
  uint16_t major_version;
  uint64_t first_page, pages;
  LogTables& tables;
  // Indexed by transaction id. It is empty during the analysis pass and is sized from the states
  // table afterwards.
  std::vector<uint8_t> damaged_transactions;
  LogDamage& damage;
  const RepairOptions& options;
  const VolumeGeometry& volume;

  const LogTarget& target() const { return log_target; }

  // Analysis takes type 1 records, and gathered records of either type, into the tables. The redo
  // pass acts on type 1 alone.
  void handle(Pass& pass, const uint8_t* header, const uint8_t* data, uint32_t length, bool undo_flag, bool spanned) {
    if (pass.number == 1) {
      if (spanned || get_u32(header + 32) == 1)
        load_open_attribute_table(header, data, length, tables, major_version, boot_sectors_per_cluster(volume.boot),
                                  boot_bytes_per_sector(volume.boot), options.verbose);
    } else if (get_u32(header + 32) == 1) {
      redo_log_records(target(), tables, header, data, length, undo_flag);
    }
  }

  // Ids beyond the table are ignored, which also makes this harmless while the table is still
  // empty.
  void mark_damaged(uint32_t transaction) {
    if (transaction < damaged_transactions.size()) damaged_transactions[transaction] = 1;
  }

  // Gives up a half-gathered record. In the redo pass a piece of its transaction is then missing,
  // so the transaction is marked and the undo phase leaves it alone.
  void drop_pending(Pass& pass) {
    if (!pass.pending.active) return;
    reset_client_sequence(pass.pending.client, log_clients, pass.clients.sequence);
    if (pass.number == 2) mark_damaged(get_u32(pass.pending.header + 36));
    pass.pending = Pass::Pending{};
  }

  // A record with the spanning flag: gathered over the pages it covers.
  void gather(Pass& pass, const uint8_t* page, const uint8_t* r, uint32_t room, bool undo_flag) {
    const uint16_t count = get_u16(page + rcrd_page_count), position = get_u16(page + rcrd_page_position);
    const uint32_t length = get_u32(r + 24);
    auto& p = pass.pending;
    bool continues = p.active && count != 0 && count == p.page_count && position == p.next_position;
    if (continues && length != p.total) {
      drop_pending(pass);
      return;
    }
    // p refers to pass.pending, so dropping it here clears p.active and the block below starts a
    // new record from this page.
    if (p.active && !continues) drop_pending(pass);
    if (!p.active) {
      // Besides being meaningless for a spanning record, a count of 0 would divide by zero in the
      // modulo below.
      if (count == 0) return;
      p.active = true;
      std::memcpy(p.header, r, 48);
      p.client = get_u16(r + 30);
      p.page_count = count;
      p.total = length;
      p.undo_flag = undo_flag;
      p.data.clear();
    }
    // Takes what the page holds but no more than is missing: for a total of 5000 with room for
    // 3900, this page gives 3900 and the next one 1100.
    uint32_t take = std::min<uint32_t>(p.total - static_cast<uint32_t>(p.data.size()), room);
    p.data.insert(p.data.end(), r + log_record_header_size, r + log_record_header_size + take);
    p.next_position = static_cast<uint16_t>((position + 1) % count);
    if (p.data.size() < p.total) return;
    handle(pass, p.header, p.data.data(), p.total, p.undo_flag, true);
    uint16_t client = get_u16(r + 30);
    if (client < pass.clients.last_lsn.size()) pass.clients.last_lsn[client] = get_u64(p.header);
    p = Pass::Pending{};
  }

  void walk_page(Pass& pass, const uint8_t* page, uint64_t page_offset) {
    const LogGeometry& g = geometry;
    const uint64_t last_end = get_u64(page + rcrd_last_end_lsn), last_lsn = get_u64(page + rcrd_last_lsn);
    // A page that ends before its predecessor, or whose last LSN lies below its own end LSN, is
    // left over from earlier writing. It is skipped without moving previous_page_end.
    if ((last_end != 0 && last_end < pass.previous_page_end) || (last_lsn != 0 && last_lsn < last_end)) {
      reset_page_client_sequences(page, g.page_size, g.data_offset, log_clients, pass.clients.sequence);
      return;
    }
    const uint32_t next = get_u16(page + rcrd_next_record_offset);
    // No record header fits, but the page is valid and its end LSN still counts for the ordering
    // of later pages.
    if (next < g.data_offset + log_record_header_size) {
      if (last_end != 0) pass.previous_page_end = last_end;
      return;
    }
    // Highest LSN taken from this page. Records must not descend, so a lower one further on ends
    // the page.
    uint64_t accepted = 0;
    for (uint32_t pos = g.data_offset; g.data_offset % 8 == 0;) {
      const uint8_t* r = page + pos;
      if (pos + log_record_header_size > next) break;
      const uint32_t length = get_u32(r + 24);
      if (length == 0 || length % 8 != 0 || length > g.page_size) {
        // Damage is counted in the first pass alone, since the second meets the same record again.
        // Without a usable length the next header cannot be found, so the page ends here.
        if (pass.number == 1) ++damage.long_records;
        break;
      }
      const int64_t room = static_cast<int64_t>(next) - log_record_header_size - pos;
      if (room < 0) break;
      const uint32_t step = (log_record_header_size + length + 7) / 8 * 8;
      const uint32_t type = get_u32(r + 32);
      if (type != 1 && type != 2) {
        pos += step;
        continue;
      }
      const uint64_t lsn = get_u64(r), previous = get_u64(r + 8), undo_next = get_u64(r + 16);
      const uint16_t client = get_u16(r + 30), flags = get_u16(r + 40), seq = get_u16(r + 28);
      const uint32_t transaction = get_u32(r + 36);
      if (check_log_record_position(page, page_offset, g.log_size, g.page_size, g.data_offset, g.seq_number_bits, lsn,
                                    previous, undo_next, last_end, last_lsn, current_lsn, flags, pos) != 0) {
        if (pass.number == 1) ++damage.bad_lsns;
        reset_client_sequence(client, log_clients, pass.clients.sequence);
        if (pass.number == 2) mark_damaged(transaction);
        break;
      }
      if (log_clients != 0 && client > log_clients - 1) break;
      bool undo_flag = false;
      if (pass.number == 1) {
        // The analysis pass abandons the page at the first broken chain link, so that nothing
        // doubtful enters the tables. The redo pass below goes on but withholds the undo flag.
        if (check_client_previous_lsn(client, previous, pass.clients.last_lsn, log_clients) != 0 ||
            check_client_lsn_order(client, previous, pass.clients.last_previous, log_clients, lsn) != 0 ||
            check_client_sequence(client, seq, previous, pass.clients.sequence, log_clients) != 0) {
          reset_client_sequence(client, log_clients, pass.clients.sequence);
          break;
        }
      } else {
        const bool known = transaction < damaged_transactions.size();
        bool failed = false;
        // No early exit: any failure resets the client's sequence and marks the transaction, and
        // undo_flag then stays false.
        for (int check = 0; check < 3; ++check) {
          int rc = check == 0   ? check_client_previous_lsn(client, previous, pass.clients.last_lsn, log_clients)
                   : check == 1 ? check_client_lsn_order(client, previous, pass.clients.last_previous, log_clients, lsn)
                                : check_client_sequence(client, seq, previous, pass.clients.sequence, log_clients);
          if (rc != 0) {
            failed = true;
            reset_client_sequence(client, log_clients, pass.clients.sequence);
            if (known) mark_damaged(transaction);
          }
        }
        undo_flag = !failed && known && !damaged_transactions[transaction];
      }
      if (previous != 0) {
        const std::vector<uint8_t>* states = pass.number == 2 && undo_flag ? &tables.states : nullptr;
        // Without the undo flag the redo pass sends 0 and no states, so the predecessor is checked
        // for position, client and type but not for its transaction.
        uint32_t filter = pass.number == 1 || undo_flag ? transaction : 0;
        if (verify_previous_record(read_page, reader, g, previous, client, type, filter, states) != 0) {
          if (pass.number == 1) ++damage.bad_lsns;
          break;
        }
      }
      if (lsn < checkpoint) {
        pos += step;
        continue;
      }
      if (lsn < accepted) break;
      accepted = lsn;
      // A spanning record is the last thing read from its page, whether or not gather completes
      // it.
      if (flags & log_record_spans_pages) {
        gather(pass, page, r, static_cast<uint32_t>(room), undo_flag);
        break;
      }
      pass.pending = Pass::Pending{};
      if (length > room) break;
      handle(pass, r, r + log_record_header_size, length, undo_flag, false);
      // The tables advance after the record has passed and been handled, so the next back link is
      // compared with this LSN. One bounds test serves all three, as run_pass gives them equal
      // sizes.
      if (client < pass.clients.last_lsn.size()) {
        pass.clients.last_lsn[client] = lsn;
        pass.clients.last_previous[client] = previous;
        pass.clients.sequence[client] = seq;
      }
      pos += step;
    }
    // The page header contradicts its records: it ends before the last accepted LSN, or the flag
    // is set and the two differ. Its end LSN is then not carried forward.
    if ((accepted != 0 && last_end != 0 && last_end < accepted) ||
        ((get_u32(page + rcrd_flags) & 1) && accepted != 0 && last_end != 0 && last_end != accepted))
      reset_page_client_sequences(page, g.page_size, g.data_offset, log_clients, pass.clients.sequence);
    else if (last_end != 0)
      pass.previous_page_end = last_end;
  }

  void run_pass(int number) {
    Pass pass{number, {}, 0, {}};
    pass.clients.last_lsn.assign(log_clients, 0);
    pass.clients.last_previous.assign(log_clients, 0);
    pass.clients.sequence.assign(log_clients, 0);
    std::vector<uint8_t> page(geometry.page_size);
    for (uint64_t k = 0; k < pages; ++k) {
      const uint64_t offset = first_page + k * geometry.page_size;
      // Wipes the signature left by the page before. Otherwise a failed read could leave "RCRD" in
      // the buffer and be counted as a torn page.
      page[0] = 0;
      if (!read_page(reader, offset, page.data()) ||
          check_record_page(page.data(), geometry.page_size, geometry.data_offset) != 0 ||
          get_u32(page.data() + rcrd_page_offset) != offset) {
        // A page that was written as a record page but does not check out is torn; unwritten ones are not.
        // (a failed fixup marks the page "BAAD").
        if (number == 1 && (std::memcmp(page.data(), "RCRD", 4) == 0 || std::memcmp(page.data(), "BAAD", 4) == 0))
          ++damage.torn_pages;
        // After a gap the sequence numbers can no longer be predicted, so each client starts again
        // as unknown.
        std::fill(pass.clients.sequence.begin(), pass.clients.sequence.end(), 0);
        continue;
      }
      walk_page(pass, page.data(), offset);
    }
  }

  void apply_undo(const UndoEntry& e) { apply_undo(e.op, e.op.undo_operation, e.data, e.this_lsn); }

  void apply_undo(const LogOperationHeader& op, uint16_t code, const std::vector<uint8_t>& data, uint64_t lsn) {
    const auto l = static_cast<unsigned long long>(lsn);
    if (options.dry_run) {
      if (options.verbose) printf("DRY RUN: Undo op 0x%x (LSN %llu)\n", code, l);
      return;
    }
    // The LSN goes in as 0 to switch off the age test. The target already holds the change being
    // rolled back, so a test against its LSN would leave it in place.
    int r = apply_mft_patch(target(), tables, op, code, data.data(), static_cast<uint32_t>(data.size()), 0);
    if (r < 0) {
      ++tables.failed;
      report_damage(Damage::logfile_undo_failed, code, l);
    }
  }

  // Follows each unfinished transaction's undo chain from its newest link backwards, then sweeps
  // up the entries no chain reached. An entry is marked applied before its patch is tried, so it
  // is not attempted twice.
  void undo_phase() {
    auto& undo = tables.undo;
    std::sort(undo.begin(), undo.end(),
              [](const UndoEntry& a, const UndoEntry& b) { return compare_lsn(a.this_lsn, b.this_lsn) < 0; });
    // The binary search needs the sort above. The returned pointers stay valid because the vector
    // is not resized during this phase.
    auto lookup = [&undo](uint64_t lsn) -> UndoEntry* {
      auto it = std::lower_bound(undo.begin(), undo.end(), lsn,
                                 [](const UndoEntry& e, uint64_t v) { return compare_lsn(e.this_lsn, v) < 0; });
      return it != undo.end() && it->this_lsn == lsn ? &*it : nullptr;
    };
    // Bounds a chain that circles through several records: 10 entries allow 20 steps, and an empty
    // table allows 1024.
    const uint64_t steps = undo.empty() ? 1024 : 2 * undo.size();
    for (uint32_t t = 0; t < tables.states.size(); ++t) {
      const uint8_t state = tables.states[t];
      if (state == transaction_none || state == transaction_committed) continue;
      if (t < damaged_transactions.size() && damaged_transactions[t]) continue;
      uint64_t l = t < tables.undo_next.size() ? tables.undo_next[t] : 0;
      uint64_t s = 0;
      for (; l != 0 && s < steps; ++s) {
        uint64_t next = 0;
        if (UndoEntry* e = lookup(l)) {
          if (!e->applied) {
            e->applied = true;
            if (!e->data.empty()) apply_undo(*e);
          }
          next = e->undo_next_lsn;
        } else {
          // The link is not in the table, so the record is read back from the log. It must belong
          // to this same transaction and carry a valid operation header, or the chain ends here.
          FoundLogRecord found;
          LogOperationHeader op{};
          if (find_log_record(read_page, reader, geometry, l, &found) != 0 || found.data.size() < 80 ||
              (found.record_type != 1 && found.record_type != 2) || get_u32(found.header + 36) != t ||
              !read_operation_header(found.header, found.data.data(), static_cast<uint32_t>(found.data.size()),
                                     boot_sectors_per_cluster(volume.boot), boot_bytes_per_sector(volume.boot), &op))
            break;
          if (op.undo_length != 0 && op.undo_operation != 0)
            apply_undo(op, op.undo_operation,
                       std::vector<uint8_t>(found.data.begin() + op.undo_offset,
                                            found.data.begin() + op.undo_offset + op.undo_length),
                       l);
          next = get_u64(found.header + 16);
        }
        if (next == l) {
          ++damage.loops;  // a chain that points back at itself
          break;
        }
        l = next;
      }
      // Reached with links left over, the limit means a cycle. The breaks above leave s below
      // steps, so a self link is not counted twice.
      if (l != 0 && s == steps) ++damage.loops;
    }
    // Newest first, because changes can overlap: if LSN 10 turned A into B and LSN 20 turned B
    // into C, undoing 20 and then 10 restores A.
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->applied || it->data.empty()) continue;
      if (it->transaction < damaged_transactions.size() && damaged_transactions[it->transaction]) continue;
      it->applied = true;
      apply_undo(*it);
    }
  }
};

}  // namespace

LogSetup log_walk_setup(const RestartArea& restart, uint32_t system_page, uint64_t log_size, LogWalkSetup* out) {
  const uint8_t* area = restart.area;
  uint32_t page_size = get_u32(restart.page + 20);
  // An unusable log page size falls back to the system page size, and an unusable data offset
  // below falls back to 64, the end of the fixed page header.
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) page_size = system_page;
  if (page_size > max_log_page_bytes) return LogSetup::unsupported_page_size;
  LogGeometry g{log_size, page_size, get_u16(area + 38), get_u32(area + 16)};
  if (g.data_offset < 64 || g.data_offset >= page_size) g.data_offset = 64;
  if (2ull * system_page >= log_size) return LogSetup::too_small;
  // Rounds the end of the two restart pages up to a log page boundary: two system pages of 512
  // with log pages of 4096 give 4096. A partial page at the end of the log is dropped by the
  // division below.
  const uint64_t first_page = (2ull * system_page + page_size - 1) / page_size * page_size;
  if (first_page >= log_size) return LogSetup::no_record_pages;
  *out = LogWalkSetup{g,          get_u16(area + 8), get_u64(area), get_u16(restart.page + 28), first_page,
                      (log_size - first_page) / page_size, get_u64(area + restart.client_array + 8)};
  return LogSetup::ok;
}

void walk_log(const LogTarget& target, LogPageReader read, void* context, const LogWalkSetup& setup,
              LogWalkOutcome* out) {
  Replay replay{target, read, context, setup.geometry, setup.log_clients, setup.current_lsn, 0, setup.major_version,
                setup.first_page, setup.pages, out->tables, {}, out->damage, target.options, target.volume};
  if (setup.client_restart_lsn != 0) {
    FoundLogRecord found;
    if (find_log_record(read, context, setup.geometry, setup.client_restart_lsn, &found) == 0 &&
        found.data.size() >= 64)
      replay.checkpoint = get_u64(found.data.data() + 8);
  }
  replay.run_pass(1);
  // Has to sit between the passes: the analysis pass determines how many transactions there are,
  // and the redo pass marks them here. An id beyond this size gets no undo flag.
  replay.damaged_transactions.assign(out->tables.states.size(), 0);
  replay.run_pass(2);
  replay.undo_phase();
}

}  // namespace ntfsmend
