// The open handle of a running compute system, shared by the threads that query and stop it.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "qvwin/compute/hcs_api.hpp"

namespace engine {

class ComputeSystem {
  public:
    ComputeSystem(std::shared_ptr<const qvwin::HcsApi> api, HCS_SYSTEM handle);
    ComputeSystem(const ComputeSystem&) = delete;
    ComputeSystem& operator=(const ComputeSystem&) = delete;
    // Closing the last handle ends the VM (the document asks for that), so a system nobody
    // stopped does not run on unreachable.
    ~ComputeSystem();

    std::expected<void, qvwin::HcsError> start();
    // Fails with HRESULT 0x80070006 (invalid handle) once the system was closed.
    std::expected<std::string, qvwin::HcsError> properties(std::string_view query);
    // Terminate (waiting up to 15 s) and close; results are ignored.
    void terminate_and_close();
    bool is_closed();

  private:
    std::shared_ptr<const qvwin::HcsApi> api_;
    std::mutex lock_;
    HCS_SYSTEM handle_;
};

}  // namespace engine
