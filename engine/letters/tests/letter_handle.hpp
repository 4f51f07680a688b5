// One handle of a letter's own operations, called as the file-system driver calls them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/letters/file_data.hpp"
#include "engine/letters/item_creation.hpp"
#include "engine/letters/item_removal.hpp"
#include "engine/letters/letter_context.hpp"

namespace letters::testing {

// Each byte becomes one UTF-16 unit, which is right for ASCII names only.
inline std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

class Handle {
  public:
    Handle(LetterContext& letter, const std::string& name) : name_(wide(name)) {
        // The operations get their letter through this field, so the letter must outlive the
        // handle.
        options_.GlobalContext = reinterpret_cast<std::uint64_t>(&letter);
        info_.DokanOptions = &options_;
    }
    ~Handle() { close(); }
    static constexpr std::uint32_t kFileOnly = 0x40;
    static constexpr std::uint32_t kReadAndWrite = 0x80000000 | 0x40000000;
    NTSTATUS open(std::uint32_t disposition, std::uint32_t options = kFileOnly) {
        return letter_create_file(name_.c_str(), nullptr, kReadAndWrite, 0, 0, disposition, options,
                                  &info_);
    }
    // A non-zero Context is the mark of an open handle; close() relies on it too.
    bool is_open() const { return info_.Context != 0; }
    // What the handle reads from offset 0 to its end.
    std::string read_all() {
        std::string out;
        char buffer[65536];
        for (;;) {
            std::uint32_t got = 0;
            NTSTATUS status = letter_read_file(name_.c_str(), buffer, sizeof buffer, &got,
                                               static_cast<std::int64_t>(out.size()), &info_);
            // The end can show in two ways: the end-of-file status, or success with no bytes.
            // Another status adds a marker to the text, so a comparison with the expected bytes
            // fails.
            if (status == kStatusEndOfFile || (status == kStatusSuccess && got == 0)) return out;
            if (status != kStatusSuccess) return out + "<read failed>";
            out.append(buffer, got);
        }
    }
    NTSTATUS write(std::uint64_t offset, const std::string& bytes) {
        std::uint32_t written = 0;
        return letter_write_file(name_.c_str(), bytes.data(),
                                 static_cast<std::uint32_t>(bytes.size()), &written,
                                 static_cast<std::int64_t>(offset), &info_);
    }
    // A write to the end of the file (an append-only handle's).
    NTSTATUS append(const std::string& bytes) {
        // The flag lives in the info_ that later calls share. It is cleared after this one write,
        // or the next write() would go to the end and not to its offset.
        info_.WriteToEndOfFile = 1;
        NTSTATUS status = write(0, bytes);
        info_.WriteToEndOfFile = 0;
        return status;
    }
    NTSTATUS move_to(const std::string& name, bool replace) {
        return letter_move_file(name_.c_str(), wide(name).c_str(), replace ? 1 : 0, &info_);
    }
    void close() {
        if (info_.Context == 0) return;
        // Cleanup comes before close, as the driver calls them. Zeroing Context then makes a
        // second close(), such as the destructor's after an explicit one, do nothing.
        letter_cleanup(name_.c_str(), &info_);
        letter_close_file(name_.c_str(), &info_);
        info_.Context = 0;
    }

  private:
    std::u16string name_;
    DOKAN_OPTIONS options_{};
    DOKAN_FILE_INFO info_{};
};

}  // namespace letters::testing
