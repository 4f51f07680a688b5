#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_content.hpp"
#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/log_operations.hpp"
#include "guest/ntfsmend/logfile_pages.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/phase_volume.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {
namespace {

constexpr uint64_t logfile_record = 2;
constexpr uint16_t no_client = 0xFFFF;
constexpr uint16_t restart_volume_clean = 0x0002;
constexpr uint32_t max_log_page_size = 1u << 16;

struct LogReader {
  int device;
  const VolumeGeometry& volume;
  const uint8_t* attr;
  uint32_t page_size;
};

bool read_log_page(void* context, uint64_t offset, uint8_t* page) {
  auto* r = static_cast<LogReader*>(context);
  int got = read_attribute_content_at(r->device, r->volume.boot, r->attr, offset, page, r->page_size, r->volume.clusters,
                                      false);
  if (got < 64) return false;
  if (static_cast<uint32_t>(got) < r->page_size) std::memset(page + got, 0, r->page_size - static_cast<uint32_t>(got));
  return post_read_fixup(page, r->page_size, false) == 0;
}

// Damage met in the log: such records are skipped, and a log that had any is not cleared.
struct LogDamage {
  uint64_t torn_pages = 0, bad_lsns = 0, long_records = 0, loops = 0;
};

struct Pass {
  int number;  // 1 analysis, 2 redo
  ClientTables clients;
  uint64_t previous_page_end = 0;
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
  int device;
  const RepairOptions& options;
  const VolumeGeometry& volume;
  const MftRuns& runs;
  LogReader& reader;
  LogGeometry geometry;
  uint32_t log_clients;
  uint64_t current_lsn;
  uint64_t checkpoint = 0;
  uint16_t major_version;
  uint64_t first_page, pages;
  LogTables tables;
  std::vector<uint8_t> damaged_transactions;
  LogDamage damage;

  LogTarget target() const { return LogTarget{device, options, volume, runs}; }

  void handle(Pass& pass, const uint8_t* header, const uint8_t* data, uint32_t length, bool undo_flag, bool spanned) {
    if (pass.number == 1) {
      if (spanned || get_u32(header + 32) == 1)
        load_open_attribute_table(header, data, length, tables, major_version, boot_sectors_per_cluster(volume.boot),
                                  boot_bytes_per_sector(volume.boot), options.verbose);
    } else if (get_u32(header + 32) == 1) {
      redo_log_records(target(), tables, header, data, length, undo_flag);
    }
  }

  void mark_damaged(uint32_t transaction) {
    if (transaction < damaged_transactions.size()) damaged_transactions[transaction] = 1;
  }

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
    if (p.active && !continues) drop_pending(pass);
    if (!p.active) {
      if (count == 0) return;
      p.active = true;
      std::memcpy(p.header, r, 48);
      p.client = get_u16(r + 30);
      p.page_count = count;
      p.total = length;
      p.undo_flag = undo_flag;
      p.data.clear();
    }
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
    if ((last_end != 0 && last_end < pass.previous_page_end) || (last_lsn != 0 && last_lsn < last_end)) {
      reset_page_client_sequences(page, g.page_size, g.data_offset, log_clients, pass.clients.sequence);
      return;
    }
    const uint32_t next = get_u16(page + rcrd_next_record_offset);
    if (next < g.data_offset + log_record_header_size) {
      if (last_end != 0) pass.previous_page_end = last_end;
      return;
    }
    uint64_t accepted = 0;
    for (uint32_t pos = g.data_offset; g.data_offset % 8 == 0;) {
      const uint8_t* r = page + pos;
      if (pos + log_record_header_size > next) break;
      const uint32_t length = get_u32(r + 24);
      if (length == 0 || length % 8 != 0 || length > g.page_size) {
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
        if (check_client_previous_lsn(client, previous, pass.clients.last_lsn, log_clients) != 0 ||
            check_client_lsn_order(client, previous, pass.clients.last_previous, log_clients, lsn) != 0 ||
            check_client_sequence(client, seq, previous, pass.clients.sequence, log_clients) != 0) {
          reset_client_sequence(client, log_clients, pass.clients.sequence);
          break;
        }
      } else {
        const bool known = transaction < damaged_transactions.size();
        bool failed = false;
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
        uint32_t filter = pass.number == 1 || undo_flag ? transaction : 0;
        if (verify_previous_record(read_log_page, &reader, g, previous, client, type, filter, states) != 0) {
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
      if (flags & log_record_spans_pages) {
        gather(pass, page, r, static_cast<uint32_t>(room), undo_flag);
        break;
      }
      pass.pending = Pass::Pending{};
      if (length > room) break;
      handle(pass, r, r + log_record_header_size, length, undo_flag, false);
      if (client < pass.clients.last_lsn.size()) {
        pass.clients.last_lsn[client] = lsn;
        pass.clients.last_previous[client] = previous;
        pass.clients.sequence[client] = seq;
      }
      pos += step;
    }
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
      page[0] = 0;
      if (!read_log_page(&reader, offset, page.data()) ||
          check_record_page(page.data(), geometry.page_size, geometry.data_offset) != 0 ||
          get_u32(page.data() + rcrd_page_offset) != offset) {
        // A page that was written as a record page but does not check out is torn; unwritten ones are not.
        // (a failed fixup marks the page "BAAD").
        if (number == 1 && (std::memcmp(page.data(), "RCRD", 4) == 0 || std::memcmp(page.data(), "BAAD", 4) == 0))
          ++damage.torn_pages;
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
    int r = apply_mft_patch(target(), tables, op, code, data.data(), static_cast<uint32_t>(data.size()), 0);
    if (r < 0) {
      ++tables.failed;
      if (options.verbose) printf("[WARN] Undo op 0x%x failed (LSN %llu)\n", code, l);
    }
  }

  void undo_phase() {
    auto& undo = tables.undo;
    std::sort(undo.begin(), undo.end(),
              [](const UndoEntry& a, const UndoEntry& b) { return compare_lsn(a.this_lsn, b.this_lsn) < 0; });
    auto lookup = [&undo](uint64_t lsn) -> UndoEntry* {
      auto it = std::lower_bound(undo.begin(), undo.end(), lsn,
                                 [](const UndoEntry& e, uint64_t v) { return compare_lsn(e.this_lsn, v) < 0; });
      return it != undo.end() && it->this_lsn == lsn ? &*it : nullptr;
    };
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
          FoundLogRecord found;
          LogOperationHeader op{};
          if (find_log_record(read_log_page, &reader, geometry, l, &found) != 0 || found.data.size() < 80 ||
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
      if (l != 0 && s == steps) ++damage.loops;
    }
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) {
      if (it->applied || it->data.empty()) continue;
      if (it->transaction < damaged_transactions.size() && damaged_transactions[it->transaction]) continue;
      it->applied = true;
      apply_undo(*it);
    }
  }
};

int clear_log(int device, const RepairOptions& o, const VolumeGeometry& v, const uint8_t* attr) {
  return fill_attribute_pattern(device, v.boot, attr, v.clusters, o.verbose);
}

}  // namespace

int replay_logfile(int device, const RepairOptions& o) {
  VolumeGeometry v{};
  MftRuns runs;
  const PhaseVolumeMessages messages{"Error: Cannot read boot sector for $LogFile replay",
                                      "Error: Invalid NTFS boot sector, skipping $LogFile replay",
                                      "Error: Invalid NTFS geometry, skipping $LogFile replay",
                                      "[WARN] Cannot read MFT runlist; skipping $LogFile replay"};
  if (!load_phase_volume(device, o.verbose, messages, &v, &runs)) return -1;
  std::vector<uint8_t> record(v.record_size);
  if (read_mft_record(device, v.boot, runs, logfile_record, v.record_size, record.data(), o.verbose) != 0) {
    printf("[WARN] Failed to read $LogFile MFT record\n");
    return -1;
  }
  const uint8_t* attr = find_attribute(record.data(), v.record_size, attr_data, true, 0);
  if (!attr) {
    printf("[WARN] $LogFile $DATA attribute not found or not non-resident\n");
    return -1;
  }
  // Pages past what the runs map cannot be read: a larger size is damage, not pages to walk.
  const uint64_t log_size = std::min(attr_data_size(attr), attribute_mapped_bytes(v.boot, attr));
  if (log_size < 512) {
    printf("[WARN] $LogFile size too small, skipping replay\n");
    return -1;
  }
  uint8_t first[512];
  if (read_attribute_value(device, v.boot, attr, first, sizeof first, v.clusters, o.verbose) != 512) {
    printf("[WARN] Failed to read $LogFile header\n");
    return -1;
  }
  if (get_u32(first) == 0xFFFFFFFF) {
    if (o.verbose) printf("$LogFile is empty.\n");
    return 0;
  }
  if (std::memcmp(first, "RSTR", 4) != 0 && std::memcmp(first, "CHKD", 4) != 0) {
    printf("[WARN] $LogFile restart page not found; skipping replay\n");
    return -1;
  }
  const uint32_t system_page = get_u32(first + 16);
  if (system_page < restart_page_min || (system_page & (system_page - 1)) != 0 || system_page > max_log_page_size) {
    printf("[WARN] Unsupported $LogFile system page size\n");
    return -1;
  }
  const uint64_t wanted = std::min<uint64_t>(2ull * system_page, log_size);
  std::vector<uint8_t> restart(wanted);
  int got = read_attribute_content_at(device, v.boot, attr, 0, restart.data(), wanted, v.clusters, o.verbose);
  if (got < static_cast<int>(system_page)) {
    printf("[WARN] Failed to read $LogFile restart pages\n");
    return -1;
  }
  RestartArea restart_area;
  switch (pick_restart_page(restart.data(), static_cast<uint32_t>(got), system_page, &restart_area)) {
    case RestartPick::no_valid_page: printf("[WARN] No valid $LogFile restart page found\n"); return -1;
    case RestartPick::bad_area_length: printf("[WARN] Invalid restart area length\n"); return -1;
    case RestartPick::bad_client_array: printf("[WARN] Invalid client array offset\n"); return -1;
    case RestartPick::ok: break;
  }
  const uint8_t* chosen = restart_area.page;
  const uint8_t* area = restart_area.area;
  const uint16_t client_array = restart_area.client_array;
  if (get_u16(area + 12) == no_client || (get_u16(area + 14) & restart_volume_clean)) {
    if (o.dry_run) {
      if (o.verbose) printf("DRY RUN: Would clear $LogFile (clean).\n");
      return 0;
    }
    if (clear_log(device, o, v, attr) != 0) {
      printf("[WARN] Failed to clear $LogFile contents.\n");
      return -1;
    }
    if (o.verbose) printf("[FIX] Cleared $LogFile contents (clean).\n");
    return 0;
  }

  LogReader reader{device, v, attr, 0};
  uint32_t page_size = get_u32(chosen + 20);
  if (page_size < 512 || (page_size & (page_size - 1)) != 0) page_size = system_page;
  // Pages are held whole in memory: the bound is the one of the system page.
  if (page_size > max_log_page_size) {
    printf("[WARN] Unsupported $LogFile log page size (%u bytes)\n", page_size);
    return -1;
  }
  reader.page_size = page_size;
  LogGeometry g{log_size, page_size, get_u16(area + 38), get_u32(area + 16)};
  if (g.data_offset < 64 || g.data_offset >= page_size) g.data_offset = 64;
  if (2ull * system_page >= log_size) {
    printf("[WARN] $LogFile too small for log records\n");
    return -1;
  }
  const uint64_t first_page = (2ull * system_page + page_size - 1) / page_size * page_size;
  if (first_page >= log_size) {
    printf("[WARN] $LogFile has no record pages\n");
    return -1;
  }
  Replay replay{device, o, v, runs, reader, g, get_u16(area + 8), get_u64(area), 0, get_u16(chosen + 28), first_page,
                (log_size - first_page) / page_size, {}, {}, {}};
  const uint64_t client_restart = get_u64(area + client_array + 8);
  if (client_restart != 0) {
    FoundLogRecord found;
    if (find_log_record(read_log_page, &reader, g, client_restart, &found) == 0 && found.data.size() >= 64)
      replay.checkpoint = get_u64(found.data.data() + 8);
  }
  replay.run_pass(1);
  replay.damaged_transactions.assign(replay.tables.states.size(), 0);
  replay.run_pass(2);
  replay.undo_phase();

  const LogDamage& d = replay.damage;
  const LogTables& t = replay.tables;
  printf("  $LogFile: %llu logged operations %s, %llu already on disk, %llu reported and not applied (only "
         "in-place updates are replayed)\n",
         static_cast<unsigned long long>(t.redone), o.dry_run ? "would be redone" : "redone",
         static_cast<unsigned long long>(t.current), static_cast<unsigned long long>(t.reported));
  const bool damaged = d.torn_pages != 0 || d.bad_lsns != 0 || d.long_records != 0 || d.loops != 0;
  if (damaged)
    printf("⚠ $LogFile damage skipped, never applied: %llu torn pages, %llu records with bad LSNs, %llu over-long "
           "records, %llu looping undo chains\n",
           static_cast<unsigned long long>(d.torn_pages), static_cast<unsigned long long>(d.bad_lsns),
           static_cast<unsigned long long>(d.long_records), static_cast<unsigned long long>(d.loops));
  if (damaged || t.failed != 0) {
    // Only a complete replay may empty the log: what is left in it is Windows' to redo.
    printf("[WARN] $LogFile was not replayed completely (%llu operations failed): it is not cleared.\n",
           static_cast<unsigned long long>(t.failed));
    return -1;
  }
  if (o.dry_run) {
    if (o.verbose) printf("DRY RUN: Would clear $LogFile after replay.\n");
    return 1;
  }
  if (clear_log(device, o, v, attr) != 0) {
    printf("[WARN] Replay done, but failed to clear $LogFile contents.\n");
    return -1;
  }
  if (o.verbose) printf("[FIX] Replayed and cleared $LogFile.\n");
  return 0;
}

}  // namespace ntfsmend
