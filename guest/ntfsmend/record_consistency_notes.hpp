#pragma once
// What the pass over the records notes for the consistency checks: every name a record carries, the
// short names, attribute sizes and attribute-list entries, settled once every record was read.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ntfsmend {

// Every name a record carries, as a key of (base record, parent folder, name): the base record,
// with name_is_linked set once a folder entry leads to it. Kept as pairs in one array, sorted once the
// records were read: a volume's every file has a name, and a node per name costs more than the pass.
class RecordNames {
 public:
  static constexpr uint64_t name_is_linked = uint64_t{1} << 63;
  void reserve(size_t names) { pairs_.reserve(names); }
  // A key names its owner, so one noted twice keeps one pair.
  void add(uint64_t key, uint64_t owner) {
    pairs_.push_back({key, owner});
    sorted_ = false;
  }
  // The owner noted for key, or nullptr.
  uint64_t* find(uint64_t key);
  template <typename Visit>
  void for_each(Visit visit) {
    sort();
    for (const auto& p : pairs_) visit(p.first, p.second);
  }

 private:
  void sort();
  std::vector<std::pair<uint64_t, uint64_t>> pairs_;
  bool sorted_ = true;
};

struct RecordConsistency {
  static constexpr uint64_t name_is_linked = RecordNames::name_is_linked;
  RecordNames names;
  std::unordered_set<uint64_t> whole_folders;  // folders whose whole index was read
  std::vector<uint8_t> sound_bases;  // one bit per record: an in-use, well-formed base record
  // Short names by (parent folder, name): the base record that carries it.
  std::unordered_map<uint64_t, uint64_t> short_names;
  // Non-resident attributes whose first piece claims more than its own runs map: checked against
  // all their pieces once every record was read. Key: (base record, type, name).
  struct Claim {
    uint64_t bytes = 0;
    uint64_t record = 0;
    uint32_t type = 0;
  };
  std::unordered_map<uint64_t, Claim> bytes_claimed;
  std::unordered_map<uint64_t, uint64_t> vcns_mapped;  // the end of the furthest piece
  // Attributes with pieces past their first: all their pieces chain from VCN 0, without a gap or an
  // overlap, so the VCNs they map add up to the end of the furthest.
  struct LaterPiece {
    uint64_t record = 0;
    uint32_t type = 0;
  };
  std::unordered_map<uint64_t, LaterPiece> later_pieces;
  std::unordered_map<uint64_t, uint64_t> vcns_in_pieces;
  struct ListEntry {
    uint64_t base;
    uint64_t holder;
    uint32_t type;
    uint16_t instance;
    uint64_t lowest_vcn;
    std::vector<uint8_t> entry;  // its bytes, with the attribute's name
  };
  std::vector<ListEntry> foreign_entries;  // attribute-list entries naming another record
  // Entries naming the base record, which does not hold their attribute: one of its extension
  // records may. at: the entry's offset in the list.
  struct MisplacedEntry {
    uint64_t base;
    uint64_t at;
    uint32_t type;
    uint16_t instance;
    uint64_t lowest_vcn;
  };
  std::vector<MisplacedEntry> misplaced_entries;
  std::unordered_map<uint64_t, std::vector<uint64_t>> extensions;  // base record: its extension records
  // (record, folder) where an entry of the folder leads to the record under a name it does not carry,
  // while a name it carries there has no entry: neither name is proven sound.
  std::unordered_set<uint64_t> disputed;
  std::vector<uint16_t> upcase;  // loaded when first needed
};

}  // namespace ntfsmend
