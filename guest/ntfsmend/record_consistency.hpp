#pragma once
// What one pass over the records can prove about how they fit together: attribute sizes against the
// runs that map them, attribute lists against the records they name, file names against the folder
// entries that lead to them, and short names that two files share.
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace ntfsmend {

struct MftScan;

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
  // their later pieces once every record was read. Key: (base record, type, name).
  std::unordered_map<uint64_t, uint64_t> bytes_claimed;
  std::unordered_map<uint64_t, uint64_t> vcns_mapped;  // the end of the furthest later piece
  struct ListEntry {
    uint64_t base;
    uint64_t holder;
    uint32_t type;
    uint16_t instance;
    uint64_t lowest_vcn;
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
};

// Pass one over an in-use, well-formed record: its names, its attribute list and its attributes' sizes.
void note_record_consistency(MftScan& scan, uint8_t* record, uint64_t n);
// Checks one non-resident attribute piece's sizes against the VCNs its runs map (end_vcn).
void check_attribute_sizes(MftScan& scan, const uint8_t* attr, uint64_t n, uint64_t owner, uint64_t end_vcn);
// After the pass: attribute-list entries naming other records, and attributes continued elsewhere. A
// repair points an entry that names the base record at the one extension record that holds it.
void settle_record_consistency(MftScan& scan);
// Whether an index entry of folder dir (its key a $FILE_NAME value) names a record that carries that
// name in that folder (the name then counts as linked). With judge, says why not, and whether a
// repair may take the entry out: only when the record it leads to was read whole and is the folder
// itself or carries no such name.
bool index_entry_matches_record(MftScan& scan, uint64_t dir, const uint8_t* entry, uint16_t key_length, bool judge,
                                bool* removable);
// After every folder was read: names that records carry in a folder read whole but that no entry of
// it leads to. A repair adds the entry when the folder has none of that name.
void settle_unlinked_names(MftScan& scan);

}  // namespace ntfsmend
