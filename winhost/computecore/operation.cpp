#include "winhost/computecore/operation.hpp"

#include <chrono>

#include "winhost/computecore/hresults.hpp"

namespace computecore {

bool Operation::begin() {
    std::lock_guard lock(mutex_);
    if (started_) return false;
    started_ = true;
    return true;
}

void Operation::complete(std::int32_t hresult, std::string result_document) {
    {
        std::lock_guard lock(mutex_);
        hresult_ = hresult;
        result_ = std::move(result_document);
        done_ = true;
    }
    completed_.notify_all();
    if (callback_ != nullptr) callback_(this, const_cast<void*>(context_));
}

std::int32_t Operation::wait(std::uint32_t timeout_ms, std::string& result_document) {
    std::unique_lock lock(mutex_);
    if (!started_) return hcs_e_operation_not_started;
    if (!completed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return done_; }))
        return hcs_e_operation_timeout;
    result_document = result_;
    return hresult_;
}

}  // namespace computecore
