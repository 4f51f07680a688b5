// The compute-system document: parsed and checked as the service checks it, before anything
// is made. Members this service does not know are refused, so a writer's mistake shows at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winhost/computecore/hresults.hpp"

namespace computecore {

struct Plan9Share {
    std::string name;
    std::string path;
    std::uint32_t port = 0;
    bool read_only = false;
    // Paths relative to `path` that the guest may read but never change through the share
    // (a member of this stand-in's own, "ReadOnlyFiles").
    std::vector<std::string> read_only_files = {};
};

struct VmConfig {
    std::string owner;
    std::uint32_t schema_minor = 0;
    bool terminate_on_last_handle_closed = false;
    std::string kernel_path;
    std::string initrd_path;
    std::string kernel_cmdline;
    std::uint64_t memory_mb = 0;
    std::uint32_t processors = 1;
    std::optional<std::string> com1_pipe;  // `\\.\pipe\NAME`
    std::vector<std::string> vsock_service_ids;
    std::vector<Plan9Share> plan9_shares;
};

std::expected<VmConfig, Failure> parse_vm_document(std::string_view document, std::uint32_t highest_schema_minor);

}  // namespace computecore
