// The record and attribute layer on hand-made records: damaged input is reported and bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "guest/ntfsmend/attribute_walk.hpp"
#include "guest/ntfsmend/logfile_pages.hpp"
#include "guest/ntfsmend/mapping_pairs.hpp"
#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/ntfs_bytes.hpp"
#include "guest/ntfsmend/orphan_links.hpp"
#include "guest/ntfsmend/phases.hpp"
#include "guest/ntfsmend/record_consistency.hpp"
#include "guest/ntfsmend/record_consistency_notes.hpp"

namespace ntfsmend_test {
namespace {

using namespace ntfsmend;

// A record of `size` bytes with its first attribute at 56 and the given attribute bytes.
std::vector<uint8_t> make_record(uint32_t size, const std::vector<uint8_t>& attributes) {
  // The attributes are copied without a bounds check, so the size must be at least 56 plus their
  // length plus 8.
  std::vector<uint8_t> r(size, 0);
  std::memcpy(r.data(), "FILE", 4);
  // The update sequence array is placed at 48, and the 8 bytes up to the first attribute leave
  // room for it. Its entry count stays 0, so these records are meant for the walk itself and not
  // for a fixup pass.
  put_u16(&r[4], 48);
  put_u16(&r[0x14], 56);
  put_u16(&r[0x16], record_in_use);
  std::memcpy(&r[56], attributes.data(), attributes.size());
  put_u32(&r[56 + attributes.size()], attr_end);
  // The bytes in use include the end marker and the four bytes after it: with one 32-byte
  // attribute the marker is at 88 and the count is 96.
  put_u32(&r[0x18], static_cast<uint32_t>(56 + attributes.size() + 8));
  return r;
}

std::vector<uint8_t> resident_attribute(uint32_t type, uint32_t value_length) {
  // Attribute lengths are multiples of 8: a value of 8 bytes after the 24-byte header gives 32,
  // and an empty value gives 24.
  uint32_t length = (24 + value_length + 7) / 8 * 8;
  std::vector<uint8_t> a(length, 0);
  put_u32(&a[0], type);
  put_u32(&a[4], length);
  put_u32(&a[0x10], value_length);
  put_u16(&a[0x14], 24);
  return a;
}

std::vector<uint8_t> non_resident_attribute(const std::vector<uint8_t>& runs) {
  // The extra byte keeps room for the zero that ends the runs, which the zero-filled vector
  // supplies. Three run bytes give (64 + 3 + 1 + 7) / 8 * 8 = 72, with the terminator at 67.
  uint32_t length = (64 + static_cast<uint32_t>(runs.size()) + 1 + 7) / 8 * 8;
  std::vector<uint8_t> a(length, 0);
  put_u32(&a[0], attr_data);
  put_u32(&a[4], length);
  a[8] = 1;
  put_u16(&a[0x20], 64);
  std::memcpy(&a[64], runs.data(), runs.size());
  return a;
}

int count_attributes(std::vector<uint8_t>& record, bool* malformed) {
  // The flag is read after the loop because the walk can meet the damage at its last step; the
  // count then covers just the attributes handed out before it.
  AttributeWalk walk = attribute_walk_begin(record.data(), static_cast<uint32_t>(record.size()));
  int n = 0;
  while (next_attribute(walk)) ++n;
  *malformed = walk.malformed;
  return n;
}

TEST(AttributeWalk, StopsAtDamageAndCountsItOnce) {
  std::vector<uint8_t> many;
  // One more than the 1024 attributes the walk is expected to hand out. At 24 bytes apiece they
  // take 24,600 bytes, which fits the 40 KiB record, so it is the number of attributes that stops
  // the walk and not the record's end.
  for (int i = 0; i < 1025; ++i) {
    auto a = resident_attribute(attr_standard_information, 0);
    many.insert(many.end(), a.begin(), a.end());
  }
  struct Case {
    const char* name;
    std::vector<uint8_t> record;
    int attributes;
    bool malformed;
  };
  // The next four attributes each break one bound and are otherwise well formed: a length of 4096
  // in a 1024-byte record, a value of 100 bytes in a 32-byte attribute, a name of 40 UTF-16 units
  // that would run from 24 to 104, and mapping pairs at 4000 in a 72-byte attribute.
  auto bad_length = resident_attribute(attr_file_name, 8);
  put_u32(&bad_length[4], 4096);
  auto bad_value = resident_attribute(attr_file_name, 8);
  put_u32(&bad_value[0x10], 100);
  auto bad_name = resident_attribute(attr_file_name, 8);
  bad_name[9] = 40;
  put_u16(&bad_name[0x0A], 24);
  auto bad_pairs = non_resident_attribute({0x11, 1, 1});
  put_u16(&bad_pairs[0x20], 4000);
  auto in_use_too_big = make_record(1024, resident_attribute(attr_data, 8));
  put_u32(&in_use_too_big[0x18], 2048);
  // A full record ending in a non-resident attribute of only 24 bytes: its header must not be read past.
  auto filler = resident_attribute(attr_data, 1000 - 56 - 24);
  // The filler's 920 value bytes make it 944 long, so the next attribute starts at 56 + 944 =
  // 1000. The 24 bytes copied there replace the end marker and fill the record exactly, which is
  // why the bytes in use are then raised to 1024.
  auto cut_header = make_record(1024, filler);
  std::vector<uint8_t> short_non_resident(24, 0);
  put_u32(&short_non_resident[0], attr_data);
  put_u32(&short_non_resident[4], 24);
  short_non_resident[8] = 1;
  std::memcpy(&cut_header[1000], short_non_resident.data(), 24);
  put_u32(&cut_header[0x18], 1024);
  // The number is how many attributes come out before the damage: 0 where the first one is bad, 1
  // where the filler is good and the one after it is cut.
  std::vector<Case> cases = {
      {"plain", make_record(1024, resident_attribute(attr_data, 8)), 1, false},
      {"1025 attributes", make_record(40 * 1024, many), 1024, true},
      {"length past the record", make_record(1024, bad_length), 0, true},
      {"value past the attribute", make_record(1024, bad_value), 0, true},
      {"name past the attribute", make_record(1024, bad_name), 0, true},
      {"mapping pairs past the attribute", make_record(1024, bad_pairs), 0, true},
      {"bytes in use past the buffer", in_use_too_big, 0, true},
      {"non-resident header cut at the record's end", cut_header, 1, true},
  };
  for (Case& c : cases) {
    // The counter runs on across cases, so the test compares the difference and not the value
    // itself.
    unsigned long before = malformed_attribute_count();
    bool malformed = false;
    EXPECT_EQ(count_attributes(c.record, &malformed), c.attributes) << c.name;
    EXPECT_EQ(malformed, c.malformed) << c.name;
    EXPECT_EQ(malformed_attribute_count() - before, c.malformed ? 1u : 0u) << c.name;
  }
}

std::vector<uint8_t> runs_of(int count) {
  std::vector<uint8_t> runs;
  // The header 0x11 announces one length byte and one LCN byte, so every run is one cluster long
  // and lies one cluster after the last.
  for (int i = 0; i < count; ++i) runs.insert(runs.end(), {0x11, 1, 1});
  runs.push_back(0);
  return runs;
}

TEST(MappingPairs, CopyValidatesEveryRun) {
  struct Case {
    const char* name;
    std::vector<uint8_t> runs;
    bool ok;
  };
  // The volume is given as 2000 clusters. The run 0x12, 0x00, 0x10 is 0x1000 = 4096 clusters long,
  // more than 2 * 2000, and is refused; 100,000 runs of one cluster add up to more and pass, so
  // the limit applies to a single run. In the case below zero, 0xF0 is -16 and takes LCN 5 to -11.
  // The header 0x01 has no LCN bytes and so stands for a hole.
  std::vector<Case> cases = {
      {"100,000 runs", runs_of(100000), true},
      {"100,001 runs", runs_of(100001), false},
      {"no terminator", {0x11, 4, 10}, false},
      {"no run", {0}, false},
      {"length size 9", {0x19, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0}, false},
      {"LCN below zero", {0x11, 1, 5, 0x11, 1, 0xF0, 0}, false},
      {"longer than twice the volume", {0x12, 0x00, 0x10, 1, 0}, false},
      {"sparse run", {0x01, 4, 0x11, 1, 5, 0}, true},
  };
  for (const Case& c : cases) {
    auto attr = non_resident_attribute(c.runs);
    // The helper pads with zeros, and the first of them would serve as the missing terminator.
    // Cutting the attribute at 64 + 3 = 67 bytes leaves the runs open at the end of the buffer.
    if (c.runs.back() != 0) attr.resize(64 + c.runs.size());  // nothing after the runs
    std::vector<uint8_t> copy;
    int rc = copy_mapping_pairs(attr.data(), 64, static_cast<uint32_t>(attr.size()), &copy, 2000);
    EXPECT_EQ(rc == 0, c.ok) << c.name;
  }
}

TEST(MappingPairs, EightByteDeltaIsTakenAsItIs) {
  // One header byte, one length byte and eight LCN bytes make the 10 that the decoder returns as
  // consumed. The delta 0x10 is added to an LCN of 0.
  std::vector<uint8_t> run = {0x81, 1, 0x10, 0, 0, 0, 0, 0, 0, 0};
  int64_t lcn = 0, length = 0;
  bool sparse = true;
  EXPECT_EQ(decode_mapping_pair(run.data(), run.size(), &lcn, &length, &sparse), 10);
  EXPECT_EQ(lcn, 16);
  EXPECT_FALSE(sparse);
  std::vector<uint8_t> negative = {0x81, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // The decoder adds the delta to the LCN passed in, so this must go back to 0: from the 16 left
  // by the first run, a delta of -1 would give 15, which is valid, instead of -1.
  lcn = 0;
  EXPECT_EQ(decode_mapping_pair(negative.data(), negative.size(), &lcn, &length, &sparse), -1);
  std::vector<uint8_t> cut = {0x32, 1, 0};  // header promises five more bytes
  EXPECT_EQ(decode_mapping_pair(cut.data(), cut.size(), &lcn, &length, &sparse), -1);
}

// An index block that is written back whole must lie in one run and inside the volume.
TEST(MappingPairs, BlockMustLieInOneRunInsideTheVolume) {
  // Clusters 90 to 93, then a hole of 2, then clusters 96 to 99.
  auto attr = non_resident_attribute({0x11, 4, 90, 0x01, 2, 0x11, 4, 6, 0});
  // VCNs 0 to 3 map to clusters 90 to 93, 4 and 5 are the hole, and 6 to 9 map to 96 to 99. The
  // hole does not move the LCN, so the last delta of 6 counts from 90.
  int64_t lcn = 0;
  EXPECT_TRUE(clusters_in_run_and_volume(attr.data(), 0, 4, 100, &lcn));
  EXPECT_EQ(lcn, 90);
  EXPECT_FALSE(clusters_in_run_and_volume(attr.data(), 2, 4, 100, &lcn)) << "the block crosses the end of its run";
  EXPECT_FALSE(clusters_in_run_and_volume(attr.data(), 4, 2, 100, &lcn)) << "a hole is not written";
  EXPECT_TRUE(clusters_in_run_and_volume(attr.data(), 6, 4, 100, &lcn));
  // The block's last cluster is 99, which exists in a volume of 100 clusters but not in one of 99.
  EXPECT_FALSE(clusters_in_run_and_volume(attr.data(), 6, 4, 99, &lcn)) << "the block passes the volume's end";
  EXPECT_FALSE(clusters_in_run_and_volume(attr.data(), 10, 1, 100, &lcn)) << "no run maps the VCN";
}

std::vector<uint8_t> boot_sector(uint16_t bytes_per_sector, uint8_t sectors_per_cluster, int8_t clusters_per_record) {
  std::vector<uint8_t> b(512, 0);
  std::memcpy(&b[3], "NTFS    ", 8);
  put_u16(&b[0x0B], bytes_per_sector);
  b[0x0D] = sectors_per_cluster;
  put_u64(&b[0x28], 1 << 20);
  put_u64(&b[0x30], 4);
  put_u64(&b[0x38], 8);
  // A negative value gives the record size as a power of two: -10 means 1024 bytes and -12 means
  // 4096. That is how a record can be smaller than a cluster.
  b[0x40] = static_cast<uint8_t>(clusters_per_record);
  return b;
}

TEST(MftRecordOffset, FollowsTheRunsAndRefusesSplitRecords) {
  // 64 KiB clusters, 1 KiB records: record 70 is in VCN 1, 6 KiB into the cluster.
  auto big = boot_sector(512, 128, -10);
  // The single run puts VCNs 0 and 1 at clusters 10 and 11. Record 70 starts at byte 71680 = 65536
  // + 6144, hence cluster 11. end_vcn is exclusive: record 128 would start at VCN 2 and has no
  // place.
  MftRuns runs(1);
  runs[0].end_vcn = 2;
  runs[0].mapping_pairs = {0x11, 2, 10, 0};
  uint64_t offset = 0;
  ASSERT_EQ(mft_record_offset(big.data(), runs, 70, 1024, &offset), 0);
  EXPECT_EQ(offset, 11ull * 65536 + 6 * 1024);
  EXPECT_EQ(mft_record_offset(big.data(), runs, 128, 1024, &offset), -1);  // past the runs

  // 4 KiB records over 512-byte clusters: record 1 would span two runs.
  auto small = boot_sector(512, 1, -12);
  // A record takes 8 clusters here. Record 0 lies in clusters 40 to 47, but record 1 needs VCNs 8
  // to 15, of which 8 and 9 are clusters 48 and 49 and the rest start at 140. One byte offset
  // cannot describe that, so it is refused.
  MftRuns split(1);
  split[0].end_vcn = 16;
  split[0].mapping_pairs = {0x11, 10, 40, 0x11, 6, 100, 0};
  EXPECT_EQ(mft_record_offset(small.data(), split, 0, 4096, &offset), 0);
  EXPECT_EQ(offset, 40ull * 512);
  EXPECT_EQ(mft_record_offset(small.data(), split, 1, 4096, &offset), -1);
}

// Index entries: record number, length, flags; a last entry closes the node.
std::vector<uint8_t> index_entries(const std::vector<std::pair<uint64_t, uint16_t>>& entries) {
  std::vector<uint8_t> out;
  for (auto [record, flags] : entries) {
    std::vector<uint8_t> e(24, 0);
    put_u64(&e[0], record);
    put_u16(&e[8], 24);
    put_u16(&e[12], flags);
    out.insert(out.end(), e.begin(), e.end());
  }
  // The closing entry has no file reference and no key, only the 16-byte header with flag 2. Its
  // record number therefore reads as 0, like that of $MFT.
  std::vector<uint8_t> last(16, 0);
  put_u16(&last[8], 16);
  put_u16(&last[12], 2);
  out.insert(out.end(), last.begin(), last.end());
  return out;
}

TEST(StaleIndexEntries, OnlyLeafEntriesOfFreeRecordsGoAndOnlyWhenAsked) {
  const uint8_t bitmap[2] = {0b00100001, 0};  // records 0 and 5 in use
  RepairOptions rebuild{};
  rebuild.rebuild_index = 1;
  RepairOptions report_only{};

  // Records 7 and 200 are expected to go: 7 has a clear bit, and 200 lies past the 16 bits of the
  // bitmap, which counts as free. Record 9 is free as well, but flag 1 says that a child node
  // hangs from its entry, and removing it would lose that subtree.
  auto entries = index_entries({{0, 0}, {5, 0}, {7, 0}, {9, 1}, {200, 0}});
  uint32_t end = static_cast<uint32_t>(entries.size());
  EXPECT_EQ(remove_stale_index_entry(report_only, entries.data(), 0, end, bitmap, 2), 0);
  // The result is the new end of the entries, here 5 * 24 + 16 - 2 * 24 = 88; 0 means that nothing
  // was removed.
  int new_end = remove_stale_index_entry(rebuild, entries.data(), 0, end, bitmap, 2);
  ASSERT_EQ(new_end, static_cast<int>(end - 2 * 24));
  std::vector<uint64_t> left;
  // Steps by the stored entry lengths, so it also proves that the entries left were moved together
  // without a gap.
  for (int at = 0; at + 16 <= new_end; at += get_u16(&entries[at + 8])) left.push_back(get_u64(&entries[at]));
  EXPECT_EQ(left, (std::vector<uint64_t>{0, 5, 9, 0}));  // $MFT's entry, a used record, a node, the last

  auto cut = index_entries({{7, 0}});
  put_u16(&cut[8], 4000);  // runs past the end: the walk stops, nothing moves
  EXPECT_EQ(remove_stale_index_entry(rebuild, cut.data(), 0, static_cast<uint32_t>(cut.size()), bitmap, 2), 0);
}

// An entry shorter than its own header is damage: the walk stops there and reads nothing past it.
TEST(IndexPosition, EntryShorterThanItsHeaderEndsTheWalk) {
  std::vector<uint16_t> upcase(65536);
  build_default_upcase(upcase.data());
  // The key has the layout of a $FILE_NAME value: the length in units at 64 and the name from 66,
  // here the single letter "a".
  std::vector<uint8_t> key(66 + 2, 0);
  key[64] = 1;
  put_u16(&key[66], 'a');
  std::vector<uint8_t> node(16 + 20, 0);  // index header, then one entry
  put_u32(&node[0], 16);
  put_u32(&node[4], static_cast<uint32_t>(node.size()));
  // A length of 3 is below the 16 bytes of an entry header, and the key length of 552 would lead
  // far beyond the 36-byte node if it were believed.
  put_u16(&node[16 + 8], 3);      // entry length
  put_u16(&node[16 + 10], 552);  // key length
  uint64_t child = 0;
  EXPECT_EQ(find_index_position(node.data(), static_cast<uint32_t>(node.size()), key.data(),
                                static_cast<uint32_t>(key.size()), upcase, &child),
            -1);
}

// Keys are hashes, so a lookup starts where the key's share of the range points; keys bunched at one
// end, or at the very ends of the range, must still be found, and only they.
TEST(RecordNames, FindsEveryKeyHoweverTheKeysAreSpread) {
  const std::vector<std::vector<uint64_t>> spreads = {
      {0, 1, UINT64_MAX - 1, UINT64_MAX},
      [] {
        std::vector<uint64_t> bunched;
        for (uint64_t i = 0; i < 5000; ++i) bunched.push_back(i * 3 + 10);  // all near 0
        bunched.push_back(UINT64_MAX);
        return bunched;
      }(),
      [] {
        std::vector<uint64_t> even;
        // Setting the lowest bit makes every key odd, so the successor of a key is even and cannot
        // be a key itself; the check for absent keys relies on that.
        for (uint64_t i = 0; i < 5000; ++i) even.push_back((i * 0x9E3779B97F4A7C15ull) | 1);
        return even;
      }(),
  };
  for (const auto& keys : spreads) {
    RecordNames names;
    // The owner is computed from the key, so a lookup that lands on a neighbour shows up as a
    // wrong value.
    for (uint64_t k : keys) names.add(k, k ^ 0x55);
    names.add(keys.front(), keys.front() ^ 0x55);  // noted twice
    for (uint64_t k : keys) {
      uint64_t* owner = names.find(k);
      ASSERT_NE(owner, nullptr) << k;
      EXPECT_EQ(*owner, k ^ 0x55);
    }
    for (uint64_t k : keys) {
      // UINT64_MAX is left out because adding 1 would wrap to 0, which is a key in the first
      // spread. In the bunched spread the small keys are 3 apart, so a successor is absent there
      // too.
      if (k != UINT64_MAX && (k & 1) == 1) {
        EXPECT_EQ(names.find(k + 1), nullptr) << k + 1;
      }
    }
    size_t seen = 0;
    names.for_each([&](uint64_t, uint64_t) { ++seen; });
    // The first key was added twice, yet it must be visited once.
    EXPECT_EQ(seen, keys.size());
  }
}

TEST(RecordsDiffer, IgnoresOnlyTheUpdateSequenceNumber) {
  auto a = make_record(1024, resident_attribute(attr_data, 8));
  auto b = a;
  // Offset 48 is where make_record places the update sequence number.
  b[48] = 0x77;
  EXPECT_FALSE(records_differ(a.data(), b.data(), 1024));
  // Byte 100 lies past the 96 bytes in use, so the comparison has to cover the whole record and
  // not just its used part.
  b[100] ^= 1;
  EXPECT_TRUE(records_differ(a.data(), b.data(), 1024));
}

// Two restart pages: the second wins only with a greater key; a restart area that does not fit its
// page is refused.
TEST(LogRestartPages, NewerPageWinsAndTiesKeepTheFirst) {
  auto page = [](uint64_t current_lsn) {
    std::vector<uint8_t> p(512, 0);
    std::memcpy(p.data(), "RSTR", 4);
    put_u32(&p[16], 512);
    put_u16(&p[24], 48);
    put_u64(&p[48], current_lsn);
    put_u16(&p[48 + 20], 64);
    put_u16(&p[48 + 22], 64);
    return p;
  };
  struct Case {
    uint64_t first, second;
    size_t chosen;
  };
  for (Case c : {Case{5, 9, 512}, Case{9, 5, 0}, Case{7, 7, 0}}) {
    auto bytes = page(c.first);
    auto second = page(c.second);
    // Both pages share one buffer, so the chosen page can be told by its offset, 0 or 512. The
    // area points into that buffer, which has to outlive it.
    bytes.insert(bytes.end(), second.begin(), second.end());
    RestartArea area;
    ASSERT_EQ(pick_restart_page(bytes.data(), 1024, 512, &area), RestartPick::ok);
    EXPECT_EQ(static_cast<size_t>(area.page - bytes.data()), c.chosen) << c.first << " " << c.second;
  }
  auto bad = page(1);
  put_u16(&bad[48 + 22], 400);  // client array past the page
  RestartArea area;
  EXPECT_EQ(pick_restart_page(bad.data(), 512, 512, &area), RestartPick::bad_client_array);
}

TEST(LogRecordPages, PageAndPositionRules) {
  std::vector<uint8_t> page(4096, 0);
  std::memcpy(page.data(), "RCRD", 4);
  put_u16(&page[4], 64);
  // A 4096-byte page has 8 sectors of 512 bytes, so its array holds the sequence number and 8
  // entries. Those 18 bytes from 64 end at 82, before the records begin at 88.
  put_u16(&page[6], 9);
  put_u16(&page[24], 200);
  EXPECT_EQ(check_record_page(page.data(), 4096, 88), 0);
  put_u32(&page[16], 1);  // "a record ends here" on a page not used to its end
  EXPECT_EQ(check_record_page(page.data(), 4096, 88), -1);
  // The flag is cleared again so that the next refusal can come only from the array's position.
  put_u32(&page[16], 0);
  put_u16(&page[4], 40);  // fixup array inside the header
  EXPECT_EQ(check_record_page(page.data(), 4096, 88), -1);

  uint64_t offset = 0;
  // With 44 bits for the sequence number, 20 bits are left for the position, counted in units of 8
  // bytes: 1035 * 8 = 8280, which is byte 88 of the page at 8192.
  ASSERT_TRUE(lsn_to_offset((uint64_t{1} << 20) | 1035, 44, &offset));
  EXPECT_EQ(offset, 8280u);
  const uint64_t lsn = (uint64_t{1} << 20) | 1035;
  // The first call is the accepted position, and the three after it change its arguments to get a
  // refusal. The page still has its array at 40 from the step above, and the first call passes all
  // the same, so this check does not depend on that field.
  EXPECT_EQ(check_log_record_position(page.data(), 8192, 1 << 21, 4096, 88, 44, lsn, 0, 0, 0, 0, lsn, 0, 88), 0);
  EXPECT_EQ(check_log_record_position(page.data(), 8192, 1 << 21, 4096, 88, 44, lsn, 0, 0, 0, 0, lsn - 1, 0, 88), -1);
  EXPECT_EQ(check_log_record_position(page.data(), 8192, 1 << 21, 4096, 88, 44, lsn, lsn, 0, 0, 0, 0, 0, 88), -1);
  EXPECT_EQ(check_log_record_position(page.data(), 8192, 1 << 21, 4096, 88, 44, lsn, 0, 0, 0, 0, 0, 0, 96), -1);
}

}  // namespace
}  // namespace ntfsmend_test
