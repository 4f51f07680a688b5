/*
 * Decodes run lists, where each run stores a length and a signed distance from the previous run's
 * cluster. Lookups therefore walk from the first run, carrying the running cluster number through
 * decode_mapping_pair, until the wanted VCN falls inside a run. copy_mapping_pairs does its own
 * walk with an extra limit on length and on the number of runs.
 */
#include "guest/ntfsmend/mapping_pairs.hpp"

#include "guest/ntfsmend/ntfs_bytes.hpp"

namespace ntfsmend {

// Little-endian: the bytes 34 12 with l = 2 give 0x1234.
uint64_t read_run_length(const uint8_t* p, int l) {
  uint64_t v = 0;
  for (int i = l - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

int64_t read_run_delta(const uint8_t* p, int o) {
  uint64_t v = 0;
  for (int i = o - 1; i >= 0; --i) v = (v << 8) | p[i];
  // Sign-extends short deltas, so the single byte F0 becomes -16. Eight bytes are left out because
  // they fill the value and a shift by 64 is undefined.
  if (o > 0 && o < 8 && (p[o - 1] & 0x80)) v |= ~uint64_t{0} << (8 * o);
  return static_cast<int64_t>(v);
}

int decode_mapping_pair(const uint8_t* run, size_t left, int64_t* lcn, int64_t* length, bool* sparse) {
  if (left == 0 || run[0] == 0) return 0;
  int l = run[0] & 0x0F, o = run[0] >> 4;
  // The low nibble sizes the length and the high nibble the delta: header 0x21 means 1 + 1 + 2 = 4
  // bytes, which must fit in what is left.
  if (l > 8 || o > 8 || l == 0 || static_cast<size_t>(1 + l + o) > left) return -1;
  uint64_t len = read_run_length(run + 1, l);
  if (len == 0 || len > static_cast<uint64_t>(INT64_MAX)) return -1;
  *length = static_cast<int64_t>(len);
  *sparse = o == 0;
  if (o != 0) {
    int64_t delta = read_run_delta(run + 1 + l, o);
    int64_t next;
    // The sum goes through next so that a failed run leaves the caller's lcn as it was.
    if (__builtin_add_overflow(*lcn, delta, &next) || next < 0) return -1;
    *lcn = next;
  }
  return 1 + l + o;
}

int copy_mapping_pairs(const uint8_t* attr, uint32_t pairs_offset, uint32_t attr_length,
                       std::vector<uint8_t>* copy, uint64_t clusters) {
  uint32_t at = pairs_offset;
  int64_t lcn = 0;
  int runs = 0;
  while (at < attr_length) {
    uint8_t header = attr[at];
    if (header == 0) {
      if (runs == 0) return -1;
      // The copy is filled only here, once every run has passed and the terminator is found; on
      // failure it keeps its old content.
      copy->assign(attr + pairs_offset, attr + at + 1);
      return 0;
    }
    int l = header & 0x0F, o = header >> 4;
    if (l < 1 || l > 8 || header > 0x8F) return -1;
    if (static_cast<uint64_t>(at) + 1 + l + o > attr_length) return -1;
    uint64_t len = read_run_length(attr + at + 1, l);
    if (len == 0 || len > static_cast<uint64_t>(INT64_MAX) || len > 2 * clusters) return -1;
    if (o != 0) {
      int64_t delta = read_run_delta(attr + at + 1 + l, o);
      if (__builtin_add_overflow(lcn, delta, &lcn) || lcn < 0) return -1;
    }
    if (++runs > max_runs_per_list) return -1;
    at += 1 + l + o;
  }
  return -1;
}

int vcn_to_lcn(const uint8_t* attr, uint64_t vcn, int64_t* lcn, bool* sparse) {
  uint64_t left = 0;
  return vcn_to_lcn_span(attr, vcn, lcn, sparse, &left);
}

int vcn_to_lcn_span(const uint8_t* attr, uint64_t vcn, int64_t* lcn, bool* sparse, uint64_t* clusters_left) {
  if (!attr_is_non_resident(attr)) return -1;
  uint32_t length = attr_length(attr);
  uint32_t at = attr_mapping_pairs_offset(attr);
  if (at >= length) return -1;
  int64_t cur = 0, run_length = 0;
  bool is_sparse = false;
  uint64_t start = 0;
  for (;;) {
    int used = decode_mapping_pair(attr + at, length - at, &cur, &run_length, &is_sparse);
    // The end of the list and an invalid run both mean that vcn is not mapped.
    if (used <= 0) return -1;
    // With runs of 10 and 5 clusters, VCN 12 lies in the second: start is 10, the LCN is that
    // run's first plus 2, and 3 clusters are left.
    if (vcn >= start && vcn - start < static_cast<uint64_t>(run_length)) {
      *sparse = is_sparse;
      *clusters_left = static_cast<uint64_t>(run_length) - (vcn - start);
      // A sparse run returns 0 without setting lcn, so callers must look at sparse first.
      if (!is_sparse && __builtin_add_overflow(cur, static_cast<int64_t>(vcn - start), lcn)) return -1;
      return 0;
    }
    start += static_cast<uint64_t>(run_length);
    at += static_cast<uint32_t>(used);
  }
}

bool clusters_in_run_and_volume(const uint8_t* attr, uint64_t vcn, uint64_t count, uint64_t volume_clusters,
                                int64_t* lcn) {
  bool sparse = false;
  uint64_t left = 0;
  if (vcn_to_lcn_span(attr, vcn, lcn, &sparse, &left) != 0 || sparse || *lcn < 0 || left < count) return false;
  const auto first = static_cast<uint64_t>(*lcn);
  // Subtracting first, already known to be below volume_clusters, avoids the overflow that first +
  // count could have.
  return first < volume_clusters && count <= volume_clusters - first;
}

}  // namespace ntfsmend
