#pragma once
// The security ids that files use, as a bitmap of ids 1 to 65,535.
#include <cstdint>

namespace ntfsmend {

struct SecurityIdSet {
  uint8_t bits[8192] = {};
  uint64_t references = 0;
  uint64_t unique = 0;
  uint32_t max_id = 0;

  bool has(uint32_t id) const { return id < 65536 && (bits[id / 8] >> (id % 8) & 1); }
  void add(uint32_t id) {
    if (id < 1 || id > 65535) return;
    ++references;
    if (!has(id)) {
      bits[id / 8] = static_cast<uint8_t>(bits[id / 8] | 1 << (id % 8));
      ++unique;
    }
    if (id > max_id) max_id = id;
  }
};

// The security id in a record's $STANDARD_INFORMATION, 0 when it has none.
uint32_t standard_information_security_id(uint8_t* record, uint32_t size);

}  // namespace ntfsmend
