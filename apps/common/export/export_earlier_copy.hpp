// What an earlier run left at a record's own name, judged against what the journal says of it,
// so that a resume neither destroys a verified copy nor takes a user's file for one.
#pragma once

#include <filesystem>
#include <span>
#include <string>

#include "apps/common/base/sha256.hpp"
#include "apps/common/guest/export_record.hpp"

namespace apps {

enum class CopyAtName {
    Absent,
    // The whole copy, verified and renamed before the journal could say so.
    Verified,
    // An unfinished copy that an earlier version kept under the record's own name.
    Unfinished,
    // Anything else: not the record's to build on or to replace.
    Foreign,
};

// For a pending record with a local path.
CopyAtName judge_copy_at_name(const std::filesystem::path& target, const ExportRecord& record);
// Removes the unfinished copy of a record that gets a new name, when it holds what the journal
// says.
void remove_unfinished_copy(const std::filesystem::path& target, const ExportRecord& record);
// For a finished record: its copy is still at its name, at its length, with its digest.
bool finished_copy_holds(const std::filesystem::path& target, const ExportRecord& record);
// The digest of an unfinished copy: its bytes, then the ranges among them that hold zeros, so
// that a resume trusts neither when either changed.
std::string partial_digest(Sha256State bytes, std::span<const ByteRange> bad_ranges);

}  // namespace apps
