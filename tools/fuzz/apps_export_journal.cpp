// An export journal as the target folder holds it: parsed, every record read back as a resumed
// run would take it over, and the records judged as a whole before any is trusted.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "apps/common/export/export_journal_checks.hpp"
#include "apps/common/export/export_target.hpp"
#include "apps/common/guest/export_record.hpp"
#include "qvproto/json_value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto journal = qvproto::parse_json(text);
    if (!journal) return 0;
    const qvproto::JsonValue* records = qvproto::object_get(*journal, "records");
    if (records == nullptr || records->as_object() == nullptr) return 0;
    std::vector<apps::ExportRecord> taken;
    for (const auto& [source_path, value] : *records->as_object()) {
        auto record = apps::record_from_json(source_path, value);
        if (!record) continue;
        // Whatever the journal says, a local name stays inside the target folder.
        if (!record->local_path.empty() &&
            apps::local_path_in_target("/target", record->local_path) &&
            !apps::is_safe_relative_path(record->local_path))
            __builtin_trap();
        (void)apps::collect_range_texts(record->bad_ranges);
        taken.push_back(std::move(*record));
    }
    // Records that pass the checks never share a name, nor take another's unfinished-copy name.
    if (!apps::impossible_journal_records(taken)) {
        std::set<std::string> names;
        for (const apps::ExportRecord& r : taken) {
            if (r.local_path.empty()) continue;
            if (!names.insert(r.local_path).second) __builtin_trap();
            (void)apps::partial_copy_path(r.local_path);
        }
    }
    (void)apps::sum_range_lengths(taken);
    apps::sort_records_by_relative_path(taken);
    (void)apps::journal_records_json(taken, {});
    return 0;
}
