// What a journal can mean: records that no export writes make the whole journal untrustworthy,
// since the folder it lies in is the user's and anything may have changed it between runs.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "apps/common/guest/export_record.hpp"

namespace apps {

// Why the records cannot be a journal's, or none when they can.
std::optional<std::string> impossible_journal_records(std::span<const ExportRecord> records);

}  // namespace apps
