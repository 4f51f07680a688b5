#pragma once
// The volume read back as a driver reads it, apart from the repair's lists of known damage: the boot
// sector against its backup, $MFT and its mirror, every in-use record's attributes, and every folder's
// index from its root. What cannot be read that way is a fault; a run calls a volume clean only when
// this reading finds none.
#include <cstdint>

#include "guest/ntfsmend/boot_sector.hpp"
#include <string>
#include <unordered_map>
#include <vector>

namespace ntfsmend {

// Reads the whole volume back, tells each fault in words (the first ones; the count of the rest) and
// returns how many it found.
uint64_t read_back_volume(int device, bool verbose);

// The names under which some folder's index entry leads to a record (with the record's own sequence
// number), by record: read as read_back_volume reads the indexes, telling nothing.
std::unordered_multimap<uint64_t, std::u16string> names_led_to_by_entries(int device);

// Whether a fixed-up copy of low record n reads back whole (header, attributes, sizes against runs,
// end marker); why not in *why. For the mirror's and the $MFT's copies of the first records.
bool low_record_reads_back(const uint8_t* record, uint32_t record_size, uint64_t n, uint32_t cluster_size,
                           uint64_t clusters, std::string* why);


}  // namespace ntfsmend
