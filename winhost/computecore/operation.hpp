// An HCS operation: one call's completion, its HRESULT and its result document.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "winhost/computecore/computecore_api.hpp"

namespace computecore {

class Operation {
public:
    Operation(const void* context, HCS_OPERATION_COMPLETION callback) : context_(context), callback_(callback) {}

    // Claims the operation for one call; false when it was used before.
    bool begin();
    void complete(std::int32_t hresult, std::string result_document);
    // S_OK or the call's HRESULT; HCS_E_OPERATION_TIMEOUT when it did not complete in time.
    std::int32_t wait(std::uint32_t timeout_ms, std::string& result_document);

private:
    std::mutex mutex_;
    std::condition_variable completed_;
    bool started_ = false;
    bool done_ = false;
    std::int32_t hresult_ = 0;
    std::string result_;
    const void* context_;
    HCS_OPERATION_COMPLETION callback_;
};

}  // namespace computecore
