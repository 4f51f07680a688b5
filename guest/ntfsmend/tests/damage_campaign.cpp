/*
 * Measures how the tool copes with random damage to NTFS metadata, with ntfs-3g as the independent
 * judge. run_campaign reads a healthy image once, collects the byte spans of each metadata region,
 * and lets worker threads damage one place per case. judge_damaged_volume then reads the volume,
 * checks it, repairs it, reads it again and undoes the repair, comparing the readings with the
 * healthy one. The verdicts are added up per region under a mutex, and campaign_table prints them.
 * The healthy reading and the spans must be complete before the workers start, as they share them
 * without a lock.
 */
#include "damage_campaign.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mst_fixups.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

// Lists every folder, reads every file and every named stream; what fails is an "E" line.
const char* const reader_script = R"PY(
import os, sys, hashlib
sys.stdout.reconfigure(errors='backslashreplace')
root = sys.argv[1]
out = []
def h(b): return hashlib.sha256(b).hexdigest()[:20]
def streams(p, rel):
    try: names = os.listxattr(p, follow_symlinks=False)
    except OSError as e: out.append('E streams %s %s' % (rel, e.errno)); return
    for n in sorted(names):
        if not n.startswith('user.'): continue
        try: out.append('S %s:%s %s' % (rel, n, h(os.getxattr(p, n, follow_symlinks=False))))
        except OSError as e: out.append('E stream %s:%s %s' % (rel, n, e.errno))
def failed(e): out.append('E list %s %s' % (os.path.relpath(e.filename, root), e.errno))
for d, dirs, files in os.walk(root, onerror=failed):
    rel = os.path.relpath(d, root)
    out.append('D ' + rel)
    for f in files:
        p = os.path.join(d, f); r = os.path.relpath(p, root)
        try:
            with open(p, 'rb') as fh: out.append('F %s %s' % (r, h(fh.read())))
        except OSError as e: out.append('E read %s %s' % (r, e.errno))
        streams(p, r)
print('\n'.join(sorted(out)))
)PY";

std::string tool_binary() {
  const char* other = getenv("NTFSMEND_CAMPAIGN_BINARY");  // to judge another build the same way
  // An empty variable counts as unset.
  return other && *other ? other : NTFSMEND_BINARY;
}

// A run that exceeds 300 seconds is ended by timeout with a nonzero exit code, so a hanging check
// cannot pass as clean.
ToolResult run_bounded_tool(const std::string& args) { return run_shell("timeout 300 " + tool_binary() + " " + args); }

// Returns the record with its fixups undone, ready for attribute parsing. An empty result stands
// for a span beyond the image, a failed fixup or a missing record magic, and callers skip such a
// record.
std::vector<uint8_t> record_copy(const std::vector<uint8_t>& image, uint64_t offset, uint32_t size) {
  if (offset + size > image.size()) return {};
  std::vector<uint8_t> r(image.begin() + static_cast<long>(offset), image.begin() + static_cast<long>(offset + size));
  if (post_read_fixup(r.data(), size, false) != 0 || !has_file_magic(r.data())) return {};
  return r;
}

// Byte spans of a non-resident attribute's first `bytes` bytes.
void attribute_spans(const uint8_t* attr, uint64_t bytes, uint32_t cluster_size, std::vector<Span>* out) {
  // Steps run by run. With 4096-byte clusters, 5000 bytes in a run of 4 clusters give one span of
  // 5000, not 16384; a sparse run moves vcn on but adds no span, as it has no place on disk.
  for (uint64_t vcn = 0; vcn * cluster_size < bytes;) {
    int64_t lcn = 0;
    bool sparse = false;
    uint64_t left = 0;
    // Stopping when left is 0 also matters because vcn would otherwise never advance.
    if (vcn_to_lcn_span(attr, vcn, &lcn, &sparse, &left) != 0 || left == 0) return;
    const uint64_t take = std::min<uint64_t>(left * cluster_size, bytes - vcn * cluster_size);
    if (!sparse) out->push_back({static_cast<uint64_t>(lcn) * cluster_size, take});
    vcn += left;
  }
}

}  // namespace

// Mounts the image read-only and gathers the script's output lines as a set. mounted stays false
// if ntfs-3g refuses, which is a different result from a mounted volume with nothing in it.
Reading read_with_ntfs3g(const std::string& image, const std::string& work_dir) {
  Reading reading;
  const std::string script = work_dir + "/read.py", mnt = work_dir + "/judge";
  write_file(script, std::vector<uint8_t>(reader_script, reader_script + strlen(reader_script)));
  mkdir(mnt.c_str(), 0700);
  ToolResult mounted = run_shell("timeout 30 ntfs-3g -o ro " + image + " " + mnt);
  if (mounted.exit_code != 0) {
    // Clears whatever a failed or timed-out mount left behind, since the same directory serves the
    // reading after the repair too.
    run_shell("umount -l " + mnt);
    return reading;
  }
  reading.mounted = true;
  ToolResult listed = run_shell("timeout 60 python3 " + script + " " + mnt + " 2>/dev/null");
  // The lazy unmount comes last, as it detaches the directory even while something still holds it
  // busy.
  run_shell("timeout 20 umount " + mnt + " || timeout 20 fusermount -u " + mnt + " || umount -l " + mnt);
  // A reader that failed or ran out of time leaves an error line, so a short listing can be told
  // from a complete one.
  if (listed.exit_code != 0) reading.lines.insert("E reader " + std::to_string(listed.exit_code));
  std::istringstream in(listed.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) reading.lines.insert(line);
  return reading;
}

// Compares names only: a file that still reads but with other content is not missing here. The
// moved test in judge_damaged_volume compares whole lines and so catches changed content.
std::vector<std::string> missing_from(const Reading& healthy, const Reading& other) {
  if (!other.mounted) return {"(no mount)"};
  // "F path hash" and "S path:stream hash" without the hash: the name, read whole.
  auto names = [](const Reading& r) {
    std::set<std::string> out;
    // A name may contain spaces, so the cut is made at the last one: "F my file.txt 12ab" becomes
    // "F my file.txt". Folder lines have no hash and stay whole, and error lines do not count as
    // names.
    for (const std::string& line : r.lines)
      if (line[0] != 'E') out.insert(line[0] == 'D' ? line : line.substr(0, line.rfind(' ')));
    return out;
  };
  const std::set<std::string> want = names(healthy), have = names(other);
  std::vector<std::string> missing;
  // set_difference needs both ranges sorted, which std::set provides.
  std::set_difference(want.begin(), want.end(), have.begin(), have.end(), std::back_inserter(missing));
  return missing;
}

const char* region_name(Region r) {
  switch (r) {
    case Region::mft_record: return "MFT records";
    case Region::index_block: return "index blocks";
    case Region::attribute_list: return "attribute lists";
    case Region::volume_bitmap: return "$Bitmap";
    case Region::mft_mirror: return "$MFTMirr";
    case Region::boot_sector: return "boot sector";
    case Region::count: break;
  }
  return "?";
}

// Finds where a region lies by parsing the image itself, so the volume must still be healthy when
// this is called. If record 0 or its $DATA cannot be parsed, the result is empty, and run_campaign
// passes over cases that draw an empty region.
std::vector<Span> region_spans(TestVolume& v, Region r) {
  std::vector<Span> spans;
  const std::vector<uint8_t> image = v.bytes();
  const uint32_t rs = v.record_size(), cs = v.cluster_size();
  std::vector<uint8_t> mft = record_copy(image, v.mft_offset(), rs);
  if (mft.empty()) return spans;
  uint8_t* mft_data = find_attribute(mft.data(), rs, attr_data, true, 0);
  if (!mft_data) return spans;
  std::vector<uint8_t> bitmap;
  // The MFT's own bitmap may be resident or not; both ways end in one byte vector, so in_use need
  // not care.
  if (uint8_t* resident = find_attribute(mft.data(), rs, attr_bitmap, false, 0)) {
    bitmap.assign(resident_value(resident), resident_value(resident) + attr_value_length(resident));
  } else if (uint8_t* outside = find_attribute(mft.data(), rs, attr_bitmap, true, 0)) {
    std::vector<Span> where;
    attribute_spans(outside, attr_data_size(outside), cs, &where);
    for (const Span& s : where)
      if (s.offset + s.length <= image.size())
        bitmap.insert(bitmap.end(), image.begin() + static_cast<long>(s.offset),
                      image.begin() + static_cast<long>(s.offset + s.length));
  }
  const uint64_t records = attr_data_size(mft_data) / rs;
  auto record_offset = [&](uint64_t n) {
    int64_t lcn = 0;
    bool sparse = false;
    // Offset 0 stands for no place. No MFT record can lie there, because the boot sector does.
    if (vcn_to_lcn(mft_data, n * rs / cs, &lcn, &sparse) != 0 || sparse) return uint64_t{0};
    // Record 6 with 1024-byte records and 4096-byte clusters starts at byte 6144 of the MFT, so it
    // is in VCN 1, 2048 bytes into that cluster.
    return static_cast<uint64_t>(lcn) * cs + n * rs % cs;
  };
  auto in_use = [&](uint64_t n) {
    // One bit per record, lowest bit first: record 10 is bit 2 of byte 1. Records beyond the
    // bitmap count as free.
    return n / 8 < bitmap.size() && (bitmap[n / 8] >> (n % 8) & 1) != 0;
  };
  switch (r) {
    case Region::boot_sector:
      spans.push_back({0, 512});
      break;
    case Region::mft_mirror:
      spans.push_back({v.mirror_offset(), 4ull * rs});
      break;
    case Region::volume_bitmap: {
      // Record 6 is $Bitmap, whose data holds one bit for each cluster.
      std::vector<uint8_t> bitmap_record = record_copy(image, record_offset(6), rs);
      if (bitmap_record.empty()) break;
      // The span is cut to the bytes that describe clusters in the image, rounded up: 2561
      // clusters need 321 bytes.
      if (uint8_t* data = find_attribute(bitmap_record.data(), rs, attr_data, true, 0))
        attribute_spans(data, (image.size() / cs + 7) / 8, cs, &spans);
      break;
    }
    case Region::mft_record:
    case Region::index_block:
    case Region::attribute_list:
      for (uint64_t n = 0; n < records; ++n) {
        const uint64_t at = record_offset(n);
        std::vector<uint8_t> rec = record_copy(image, at, rs);
        // A record is used only if both the MFT bitmap and its own header call it in use, so
        // damage is not spent on free slots.
        if (at == 0 || rec.empty() || !in_use(n) || !(record_flags(rec.data()) & record_in_use)) continue;
        if (r == Region::mft_record) {
          spans.push_back({at, rs});
          continue;
        }
        AttributeWalk walk = attribute_walk_begin(rec.data(), rs);
        while (uint8_t* a = next_attribute(walk)) {
          if (r == Region::index_block && attr_type(a) == attr_index_allocation && attr_is_non_resident(a))
            attribute_spans(a, attr_data_size(a), cs, &spans);
          // A resident list sits inside its MFT record, so its span is the record's place plus the
          // offset of the value; a non-resident list is followed through its runs.
          if (r == Region::attribute_list && attr_type(a) == attr_attribute_list) {
            if (attr_is_non_resident(a))
              attribute_spans(a, attr_data_size(a), cs, &spans);
            else
              spans.push_back({at + static_cast<uint64_t>(resident_value(a) - rec.data()), attr_value_length(a)});
          }
        }
      }
      break;
    case Region::count:
      break;
  }
  return spans;
}

// Runs one damaged volume through check, repair and undo. healthy must be a reading of the same
// image before the damage, as the verdicts rest on comparing names and hashes with it.
CaseVerdict judge_damaged_volume(TestVolume& v, const Reading& healthy) {
  CaseVerdict verdict;
  std::ostringstream story;
  const std::string work = v.file("judge-work");
  mkdir(work.c_str(), 0700);
  // Taken before the tool has run, as the undo must bring back exactly these bytes, damage
  // included.
  const std::vector<uint8_t> damaged = v.bytes();
  const Reading before = read_with_ntfs3g(v.path(), work);
  const std::vector<std::string> lost = missing_from(healthy, before);
  verdict.seen = !lost.empty();
  story << "ntfs-3g on the damaged volume misses " << lost.size() << (lost.empty() ? "" : " (first: " + lost[0] + ")");

  // The check runs with -n, so the repair after it meets the same damage.
  const ToolResult check = run_bounded_tool("-n --fix-mft --rebuild-index " + v.path());
  verdict.check_clean = check.exit_code == 0;
  story << "; check exits " << check.exit_code;

  const std::string undo = v.file("repair.undo");
  const std::string repair_args = "-y --fix-mft --rebuild-index --recover-orphans --undo-file " + undo + " ";
  ToolResult repair = run_bounded_tool(repair_args + v.path());
  // Kept apart because a second pass replaces repair and its output.
  const std::string first_pass = repair.output;
  story << "; repair exits " << repair.exit_code;
  // Exit code 1 leads to a second pass with --clear-dirty. It names the same undo file, and the
  // undo is still measured against the bytes from before the first pass.
  if (repair.exit_code == 1) {
    repair = run_bounded_tool("--clear-dirty " + repair_args + v.path());
    story << ", again with --clear-dirty " << repair.exit_code;
  }
  // Clean is judged by the line that the last pass prints, not by its exit code.
  verdict.repair_clean = repair.output.find("✓ Volume is marked as clean") != std::string::npos;
  verdict.repair_output = first_pass + (first_pass != repair.output ? repair.output : "");
  const Reading after = read_with_ntfs3g(v.path(), work);
  const std::vector<std::string> lost_after = missing_from(healthy, after);
  verdict.whole_after = lost_after.empty();
  // rfind with position 0 matches only at the start of the line, so this counts the files found
  // below lost+found.
  for (const std::string& line : after.lines) verdict.lost_found_files += line.rfind("F lost+found/", 0) == 0;
  // Counted only when ntfs-3g already missed something before the repair, the repair claims a
  // clean volume, and names are still missing after it.
  if (verdict.seen && verdict.repair_clean && !lost_after.empty()) {
    verdict.clean_wrongly = true;
    story << "; called clean while ntfs-3g misses " << lost_after.size() << " (first: " << lost_after[0] << ")";
  }
  // What ntfs-3g read on the damaged volume under its name must still read there.
  for (const std::string& line : before.lines) {
    // Whole lines are compared, so a file whose hash changed counts as taken away as well. Lines
    // that the healthy volume never had are passed over, and the first loss is enough for the
    // verdict.
    if (line[0] == 'E' || !healthy.lines.count(line) || after.lines.count(line)) continue;
    verdict.moved = true;
    story << "; the repair took away " << line;
    break;
  }
  // If the repair left no undo file, undo_exact keeps its initial value.
  if (access(undo.c_str(), F_OK) == 0) {
    const ToolResult undone = run_bounded_tool("--undo " + undo + " " + v.path());
    verdict.undo_exact = undone.exit_code == 0 && v.bytes() == damaged;
    if (!verdict.undo_exact) story << "; undo exits " << undone.exit_code << " and gives back other bytes";
  }
  // NTFSMEND_CAMPAIGN_STORY=1 tells every case's run in full.
  const char* tell = getenv("NTFSMEND_CAMPAIGN_STORY");
  if (verdict.wrong() || (tell && *tell == '1')) {
    story << "\n--- check:\n" << check.output << "\n--- repair:\n" << first_pass;
    if (first_pass != repair.output) story << "\n--- repair again:\n" << repair.output;
  }
  verdict.story = story.str();
  return verdict;
}

// Case k has the index first_case + k * stride, so several runs can share a campaign without
// overlap: first_case 2 with stride 4 takes 2, 6, 10 and so on.
CampaignResult run_campaign(uint64_t seed, int first_case, int case_count, int stride, int jobs) {
  CampaignResult result;
  Reading healthy;
  std::vector<Span> spans[static_cast<int>(Region::count)];
  TestVolume source(VolumeKind::campaign);  // this run's own healthy image
  {
    TestVolume v(source.path());
    healthy = read_with_ntfs3g(v.path(), v.file(""));
    for (int r = 0; r < static_cast<int>(Region::count); ++r) {
      spans[r] = region_spans(v, static_cast<Region>(r));
      for (const Span& s : spans[r]) result.by_region[r].bytes += s.length;
    }
  }
  // Without a healthy reading there is nothing to compare with, so the run ends with one wrong
  // case instead of an empty result that looks like success.
  if (!healthy.mounted) {
    result.wrong_cases.push_back("ntfs-3g cannot read the healthy volume");
    return result;
  }
  // next hands out each k to one worker only; done and result are touched by the workers only
  // while they hold lock.
  std::atomic<int> next{0};
  std::mutex lock;
  int done = 0;
  auto worker = [&] {
    for (int k; (k = next++) < case_count;) {
      const int index = first_case + k * stride;
      // The generator depends only on seed and index, so a case can be repeated alone, whatever
      // the number of jobs. The order of the draws below is part of this: changing it gives every
      // index different damage.
      std::mt19937_64 random(seed * 1000003u + static_cast<uint64_t>(index));
      const int region = static_cast<int>(random() % static_cast<uint64_t>(Region::count));
      const std::vector<Span>& where = spans[region];
      // An empty region would also make total 0 and the modulo below invalid; such a case is left
      // out of the tallies.
      if (where.empty()) continue;
      uint64_t total = 0;
      for (const Span& s : where) total += s.length;
      // Every byte of the region is about equally likely, whatever the span sizes. With spans of
      // 100 and 50 bytes, a pick of 120 passes the first and lands 20 bytes into the second.
      uint64_t pick = random() % total, offset = 0;
      for (const Span& s : where) {
        if (pick < s.length) {
          offset = s.offset + pick;
          break;
        }
        pick -= s.length;
      }
      TestVolume v(source.path());
      std::vector<uint8_t> bytes = v.bytes();
      std::ostringstream what;
      what << "case " << index << " (seed " << seed << "): " << region_name(static_cast<Region>(region));
      // Three cases in four flip one bit, which always changes the byte.
      if (random() % 4 != 0) {
        const int bit = static_cast<int>(random() % 8);
        v.patch(offset, {static_cast<uint8_t>(bytes[offset] ^ (1 << bit))});
        what << ", bit " << bit << " of byte " << offset;
      } else {
        // The length runs from 2 to 32 bytes and is cut at the end of the image. The noise may go
        // beyond the chosen span into whatever follows it.
        const uint64_t length = std::min<uint64_t>(2 + random() % 31, bytes.size() - offset);
        std::vector<uint8_t> noise(length);
        for (uint8_t& b : noise) b = static_cast<uint8_t>(random());
        v.patch(offset, noise);
        what << ", " << length << " bytes written over at " << offset;
      }
      // Judging runs outside the lock, so the slow mounts and tool runs go on in parallel and only
      // the counting waits.
      const CaseVerdict verdict = judge_damaged_volume(v, healthy);
      std::lock_guard<std::mutex> hold(lock);
      RegionTally& t = result.by_region[region];
      ++t.cases;
      t.seen += verdict.seen;
      // A clean check is wrong only where ntfs-3g sees a loss; damage that it does not notice is
      // not held against the check.
      t.check_clean_wrongly += verdict.seen && verdict.check_clean;
      t.repair_clean_wrongly += verdict.clean_wrongly;
      t.moved += verdict.moved;
      t.undo_not_exact += !verdict.undo_exact;
      if (verdict.wrong()) result.wrong_cases.push_back(what.str() + ": " + verdict.story);
      // A long run shows where it stands every 100 cases.
      if (case_count >= 500 && ++done % 100 == 0)
        fprintf(stderr, "after %d cases:\n%s", done, campaign_table(result).c_str());
    }
  };
  std::vector<std::thread> threads;
  for (int j = 0; j < std::max(1, jobs); ++j) threads.emplace_back(worker);
  // The workers use this function's locals by reference, so all must be joined before it returns.
  for (std::thread& t : threads) t.join();
  return result;
}

// The heading and the rows use the same column widths, so a change to one format has to be made in
// the other. It reads result without a lock, which a caller with running workers has to hold.
std::string campaign_table(const CampaignResult& result) {
  std::ostringstream out;
  char line[200];
  snprintf(line, sizeof line, "%-16s %8s %6s %12s %14s %15s %7s %10s\n", "region", "bytes", "cases", "ntfs-3g sees",
           "check 0 wrong", "repair clean wr", "moved", "undo diff");
  out << line;
  // Collects the sums for the last row while the region rows are printed.
  RegionTally all;
  auto row = [&](const char* name, const RegionTally& t) {
    snprintf(line, sizeof line, "%-16s %8llu %6d %12d %14d %15d %7d %10d\n", name,
             static_cast<unsigned long long>(t.bytes), t.cases, t.seen, t.check_clean_wrongly,
             t.repair_clean_wrongly, t.moved, t.undo_not_exact);
    out << line;
  };
  for (int r = 0; r < static_cast<int>(Region::count); ++r) {
    const RegionTally& t = result.by_region[r];
    row(region_name(static_cast<Region>(r)), t);
    all.bytes += t.bytes;
    all.cases += t.cases;
    all.seen += t.seen;
    all.check_clean_wrongly += t.check_clean_wrongly;
    all.repair_clean_wrongly += t.repair_clean_wrongly;
    all.moved += t.moved;
    all.undo_not_exact += t.undo_not_exact;
  }
  row("all", all);
  return out.str();
}

}  // namespace ntfsmend_test
