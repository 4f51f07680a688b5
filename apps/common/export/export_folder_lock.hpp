// One export at a time per target folder, whichever process, user or PC runs it: a byte-range
// lock on a file in the export folder, which network file systems carry to the server, so two
// runs never share a journal or an unfinished copy.
#pragma once

#include <expected>
#include <filesystem>

#include "qvwin/base/fd.hpp"

namespace apps {

inline constexpr const char* kExportLockName = "lock";

class ExportFolderLock {
  public:
    ExportFolderLock() = default;
    ExportFolderLock(qvwin::Fd fd, std::filesystem::path path);
    ExportFolderLock(ExportFolderLock&&) noexcept = default;
    ExportFolderLock& operator=(ExportFolderLock&&) noexcept;
    ~ExportFolderLock();

    // Takes the lock file's name away while still holding the lock, so that the export folder
    // can be removed; the lock itself goes with the object.
    void remove_name();

  private:
    qvwin::Fd fd_;
    std::filesystem::path path_;
};

// EWOULDBLOCK when another export holds the folder; any other errno when the lock file cannot be
// opened.
std::expected<ExportFolderLock, int> lock_export_folder(const std::filesystem::path& export_folder);

}  // namespace apps
