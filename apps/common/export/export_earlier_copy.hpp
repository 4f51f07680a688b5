// What an earlier run left at a record's own name, judged against what the journal says of it,
// so that a resume neither destroys a verified copy nor takes a user's file for one. A file at a
// copy's name counts as the copy only when its bytes prove it; times the target may not keep
// decide nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "apps/common/base/sha256.hpp"
#include "apps/common/guest/export_record.hpp"

namespace apps {

// Told of every piece hashed while earlier copies are checked; false when Stop was asked.
using CheckHeard = std::function<bool(std::uint64_t bytes)>;
// The source's digest of the record's file, when the source can give one.
using SourceDigest = std::function<std::optional<std::string>()>;

enum class CopyAtName {
    Absent,
    // The whole copy, verified and renamed before the journal could say so.
    Verified,
    // An unfinished copy that an earlier version kept under the record's own name.
    Unfinished,
    // Anything else: not the record's to build on or to replace.
    Foreign,
    // Stop was asked before the file was read through.
    Unchecked,
};

struct CopyJudgement {
    CopyAtName kind = CopyAtName::Absent;
    // For Verified: the finished record that the file at the name is.
    ExportRecord proven;
};

// For a pending record with a local path. `named` is the record as it was written down, with
// its digest, just before its copy took its name; `source_digest` may be empty.
CopyJudgement judge_copy_at_name(const std::filesystem::path& target, const ExportRecord& record,
                                 const ExportRecord* named, const SourceDigest& source_digest,
                                 const CheckHeard& heard);
// Removes what is left at the unfinished-copy name of a record: a second link of a finished copy,
// an empty file, or the journaled unfinished copy. Anything else stays.
void remove_unfinished_copy(const std::filesystem::path& target, const ExportRecord& record);
// For a finished record: its copy is still at its name, at its length, with its digest; none
// when Stop was asked before it was read through.
std::optional<bool> finished_copy_holds(const std::filesystem::path& target,
                                        const ExportRecord& record, const CheckHeard& heard);
// The digest of an unfinished copy: its bytes, then the ranges among them that hold zeros, so
// that a resume trusts neither when either changed.
std::string partial_digest(Sha256State bytes, std::span<const ByteRange> bad_ranges);

}  // namespace apps
