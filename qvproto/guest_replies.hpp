// The fields of the guest's replies beside its operations (guest_frame.hpp): named once for the
// agent that writes them and the engine and the app that read them, so a misspelt field does not
// compile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qvproto {

// jobStatus's reply, in the order it is written: the log page's three pairs when a page was asked
// for, then state to log_tail, the undo fields (job_undo), and last device_silent_ms.
namespace job_status {
inline constexpr char log_page[] = "log_page";
inline constexpr char log_page_bytes[] = "log_page_bytes";
inline constexpr char log_size[] = "log_size";
inline constexpr char state[] = "state";  // "idle", "running", "cancelled", "finished" or "failed"
inline constexpr char kind[] = "kind";
inline constexpr char detail[] = "detail";
inline constexpr char exit_code[] = "exit_code";
inline constexpr char repair[] = "repair";  // "1" for a repair job, else absent
inline constexpr char log_lines[] = "log_lines";
inline constexpr char elapsed_seconds[] = "elapsed_seconds";
inline constexpr char log_tail[] = "log_tail";
inline constexpr char device_silent_ms[] = "device_silent_ms";  // while the job runs
}  // namespace job_status

// The undo and backup fields that startJob's and jobStatus's replies end with.
namespace job_undo {
inline constexpr char undoable[] = "undoable";
inline constexpr char undo_file[] = "undo_file";
inline constexpr char backup[] = "backup";
inline constexpr char backup_head[] = "backup_head";
inline constexpr char backup_tail[] = "backup_tail";
inline constexpr char backup_tail_offset[] = "backup_tail_offset";
}  // namespace job_undo

// A listing page's lines (listDirectory, listDirectoryDetailed): an entry's fields, the paging
// line that ends a page the folder goes on after, and the line of a folder that could not be
// read to its end.
namespace listing {
inline constexpr char name[] = "name";
inline constexpr char path[] = "path";
inline constexpr char mtime[] = "mtime";
inline constexpr char kind[] = "kind";
inline constexpr char type[] = "type";
inline constexpr char error[] = "error";
inline constexpr char size[] = "size";
inline constexpr char atime[] = "atime";
inline constexpr char btime[] = "btime";  // when the file system keeps it
inline constexpr char mode[] = "mode";
inline constexpr char dos_attrs[] = "dos_attrs";
inline constexpr char link[] = "link";
inline constexpr char id[] = "id";  // the file's identity, when the caller asks for it
inline constexpr char more[] = "more";
inline constexpr char next_offset[] = "next_offset";
inline constexpr char incomplete[] = "incomplete";
inline constexpr char message[] = "message";
}  // namespace listing

// The offset of the next page that a listing page's paging line names ("more=1&next_offset=N", as
// the agent writes it; 0 when N is not a number); none when the line is not the paging line.
std::optional<std::uint64_t> listing_next_offset(std::string_view line);

}  // namespace qvproto
