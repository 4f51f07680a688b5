#pragma once
// What one pass over the records can prove about how they fit together: attribute sizes against the
// runs that map them, attribute lists against the records they name, file names against the folder
// entries that lead to them, and short names that two files share.
#include <cstdint>

#include "guest/ntfsmend/damage_registry.hpp"
#include "guest/ntfsmend/mft_scan_state.hpp"

namespace ntfsmend {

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
// itself or carries no such name. *found: the damage it told (a repair that takes the entry out mends it).
bool index_entry_matches_record(MftScan& scan, uint64_t dir, const uint8_t* entry, uint16_t key_length, bool judge,
                                bool* removable, Damage* found);
// After every folder was read: names that records carry in a folder read whole but that no entry of
// it leads to. A repair adds the entry when the folder has none of that name.
void settle_unlinked_names(MftScan& scan);

}  // namespace ntfsmend
