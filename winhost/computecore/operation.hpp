// An HCS operation: one call's completion, its HRESULT and its result document. The call's
// work runs on a thread of its own, as the service completes its operations asynchronously;
// the caller's wait can time out and the operation can be closed while the work still runs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "qvwin/compute/computecore_api.hpp"

namespace computecore {

class Operation {
public:
    struct Result {
        std::int32_t hresult = 0;
        std::string document;
    };

    Operation(const void* context, HCS_OPERATION_COMPLETION callback);
    // The work still running completes into nothing, without the callback.
    ~Operation();

    // Claims the operation for one call; false when it was used before.
    bool begin();
    void complete(Result result);
    // Runs the work on a detached thread and completes the operation with its result.
    void complete_later(std::function<Result()> work);
    // S_OK or the call's HRESULT; HCS_E_OPERATION_TIMEOUT when it did not complete in time.
    std::int32_t wait(std::uint32_t timeout_ms, std::string& result_document);

private:
    struct State;
    static void finish(const std::shared_ptr<State>& state, Result result);
    std::shared_ptr<State> state_;
};

}  // namespace computecore
