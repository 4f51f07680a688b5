// Handlers whose own files are not written yet: each does nothing or says it is not built.
#include "apps/recovery/worker/worker_handlers.hpp"

#include "apps/common/translation.hpp"

namespace apps {

namespace {
std::string not_built(std::string_view what) { return std::string(what) + " is not built yet"; }
}  // namespace

// Fills only the name, folder flag and selection; the other fields of the row keep the defaults of
// FileRow, and the worker is not consulted.
FileRow entry_ui_row(const Worker&, const DirEntry& entry, bool selected) {
    FileRow row;
    row.name = ui_text(entry.name);
    row.is_folder = entry.is_dir;
    row.selected = selected;
    return row;
}
void leave_listing(Worker&) {}
void post_listing(Worker&, std::string_view) {}
void post_status_bar(Worker&) {}
void post_result_header(Worker&, std::string_view, std::string_view, std::string_view,
                        std::string_view) {}
void click_entry(Worker&, std::size_t, bool, bool) {}
void show_category(Worker&, std::size_t) {}
void sort_listing(Worker&, std::size_t) {}
// The only handler here that answers with an error: a caller gets the text "recovering is not
// built yet" instead of a silent success.
MaybeError recover_to_folder(Worker&, bool) { return not_built("recovering"); }
// An empty MaybeError means no failure, so the call passes as done although no program starts.
MaybeError open_found_file(Worker&) { return std::nullopt; }
void refill_thumbnail_queue(Worker&) {}
void post_entry_type(Worker&) {}
std::optional<RgbaImage> decode_thumbnail(const std::vector<std::uint8_t>&, std::uint32_t,
                                          std::uint32_t) {
    // Reads as "no picture" to the caller, the same answer as for bytes that cannot be decoded.
    return std::nullopt;
}

}  // namespace apps
