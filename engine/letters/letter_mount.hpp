// The life of one drive letter: bind the library, pick a free letter, describe the file system
// and take the letter away again in an order that never leaves a caller hanging on the guest.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "engine/letters/letter_context.hpp"
#include "winhost/dokan/dokan_api.hpp"

namespace letters {

class LetterMount {
public:
    LetterMount(const LetterMount&) = delete;
    LetterMount& operator=(const LetterMount&) = delete;
    ~LetterMount();  // remove_letter

    const std::string& letter() const { return letter_; }
    LetterContext& context() { return *context_; }

private:
    friend std::expected<std::unique_ptr<LetterMount>, std::string> mount_letter(LetterSpec spec,
                                                                                 GuestConnector connector);
    LetterMount() = default;
    std::string letter_;
    std::u16string mount_point_;
    DOKAN_HANDLE instance_ = nullptr;
    std::thread flush_thread_;
    std::unique_ptr<DOKAN_OPTIONS> options_;
    std::unique_ptr<DOKAN_OPERATIONS> operations_;
    std::unique_ptr<LetterContext> context_;
};

std::expected<std::unique_ptr<LetterMount>, std::string> mount_letter(LetterSpec spec, GuestConnector connector);

}  // namespace letters
