/*
 * Serialises start, query and stop on one HCS handle with a mutex, so none of them can use the
 * handle while another closes it; a null handle means closed.
 */
#include "engine/vm/compute_system.hpp"

#include <utility>

namespace engine {

namespace {
constexpr qvwin::Hresult kInvalidHandle = static_cast<qvwin::Hresult>(0x80070006u);
}

ComputeSystem::ComputeSystem(std::shared_ptr<const qvwin::HcsApi> api, HCS_SYSTEM handle)
    : api_(std::move(api)), handle_(handle) {}

ComputeSystem::~ComputeSystem() {
    // Takes no lock: no other thread may still use the object when it is destroyed.
    if (handle_ != nullptr) api_->HcsCloseComputeSystem(handle_);
}

std::expected<void, qvwin::HcsError> ComputeSystem::start() {
    std::lock_guard guard(lock_);
    if (handle_ == nullptr) return std::unexpected(qvwin::HcsError{"", kInvalidHandle});
    return qvwin::hcs_start_system(*api_, handle_);
}

std::expected<std::string, qvwin::HcsError> ComputeSystem::properties(std::string_view query) {
    std::lock_guard guard(lock_);
    if (handle_ == nullptr) return std::unexpected(qvwin::HcsError{"", kInvalidHandle});
    return qvwin::hcs_system_properties(*api_, handle_, query);
}

void ComputeSystem::terminate_and_close() {
    std::lock_guard guard(lock_);
    if (handle_ == nullptr) return;
    qvwin::hcs_terminate_system(*api_, handle_);
    // Nulls the member as the handle is closed, so neither a second call nor the destructor closes
    // it twice.
    api_->HcsCloseComputeSystem(std::exchange(handle_, nullptr));
}

bool ComputeSystem::is_closed() {
    std::lock_guard guard(lock_);
    return handle_ == nullptr;
}

}  // namespace engine
