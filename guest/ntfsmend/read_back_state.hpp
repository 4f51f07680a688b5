#pragma once
// What the read-back keeps while it reads one volume: the geometry, what each record says of itself,
// the names that the folders' entries give, and the faults found.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "guest/ntfsmend/mft_records.hpp"
#include "guest/ntfsmend/volume_geometry.hpp"

namespace ntfsmend {

// One $FILE_NAME a record carries: the folder it names, the namespace and the name.
struct CarriedName {
  uint64_t parent = 0;  // reference: record and sequence
  uint8_t name_space = 0;
  std::u16string name;
  // The same name in the same folder: a driver follows the folder's record number; a sequence number
  // that differs there keeps nothing from being read.
  bool same_place(const CarriedName& o) const {
    return (parent & 0xFFFFFFFFFFFFull) == (o.parent & 0xFFFFFFFFFFFFull) && name_space == o.name_space && name == o.name;
  }
};

struct RecordReading {
  bool in_use = false;    // set in the $MFT bitmap and flagged in use
  bool readable = false;  // fix-ups, header and attributes read back
  bool directory = false;
  uint16_t sequence = 0;
  uint64_t base = 0;  // base reference of an extension record, 0 for a base record
  bool has_list = false;
  std::vector<CarriedName> names;  // of a base record, gathered from its extension records too
};

struct ReadBack {
  int device = -1;
  bool verbose = false;
  bool quiet = false;  // count faults without telling them
  VolumeGeometry volume{};
  MftRuns runs;
  uint64_t records = 0;
  std::vector<uint8_t> mft_bitmap;
  std::vector<RecordReading> record;
  std::vector<uint16_t> upcase;
  // Folder entries met: child record -> (folder record, name) pairs, and which folders were reached.
  std::unordered_multimap<uint64_t, std::pair<uint64_t, CarriedName>> entries;
  uint64_t faults = 0;

  void fault(const std::string& words);
  // Reads and fixes up record n at its place in the $MFT; false when it does not read.
  bool read_record(uint64_t n, std::vector<uint8_t>* buffer) const;
};

// Numbers in the fault lines.
inline std::string str(uint64_t v) { return std::to_string(v); }

// The pieces of the reading, in the order read_back_volume runs them.
void read_back_records(ReadBack& rb);
void read_back_indexes(ReadBack& rb);

// Attribute-level reading of one fixed-up record: header, attribute chain, flags, sizes and runs.
// Faults go to why (one line each); false when any was found.
bool record_attributes_read_back(const uint8_t* record, uint32_t record_size, uint64_t n, uint32_t cluster_size,
                                 uint64_t clusters, std::vector<std::string>* why);

}  // namespace ntfsmend
