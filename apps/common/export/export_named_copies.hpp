// Copies about to take their own names, each written down with its digest before the rename:
// a run cut off between a rename and its next journal write leaves the proof that the file at
// the name is the verified copy, whatever times the target kept.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include "apps/common/guest/export_record.hpp"
#include "qvwin/base/fd.hpp"

namespace apps {

std::filesystem::path named_copies_path(const std::filesystem::path& target);
// Appends the finished record and waits until it is on the disk. The error is an errno value.
// `log` stays open until the records are forgotten: some targets (FAT through fusefat) refuse to
// append to a file opened again.
std::expected<void, int> write_down_named_copy(const std::filesystem::path& target,
                                               const ExportRecord& record, qvwin::Fd& log);
// The records written down since the last journal write, by source path; the last one wins.
std::map<std::string, ExportRecord, std::less<>> read_named_copies(
    const std::filesystem::path& target);
// Once the journal holds them, they are no longer needed.
void forget_named_copies(const std::filesystem::path& target, qvwin::Fd& log);

}  // namespace apps
