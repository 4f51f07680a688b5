/*
 * Builds the JSON text that describes a utility VM and asks the host's compute service to create
 * it. compute_system_document is one fmt template whose holes are filled by the helpers above it:
 * escaped paths, the kernel command line, the socket service table and the optional share section.
 * vm_document renders that text for one schema minor at a time and returns the first handle
 * hcs_create_system gives. The JSON is put together by hand, so a value that may hold quotes or
 * backslashes has to pass through json_escape first.
 */
#include "engine/vm/vm_document.hpp"

#include <fmt/format.h>

#include "qvproto/utf8.hpp"
#include "qvwin/base/guid.hpp"
#include "qvwin/compute/hcs_json_text.hpp"

namespace engine {
namespace {

std::string escaped_path(const std::filesystem::path& path) {
    return qvwin::json_escape(qvproto::utf8_lossy(path.string()));
}

// 4040 for the guest agent, then the 16 block-device ports; always all 17.
std::string service_table() {
    // Doubled braces are fmt's form of literal ones. The object is built once because it is the
    // same for every port.
    const std::string entry_object = fmt::format(
        R"({{"BindSecurityDescriptor":"{0}","ConnectSecurityDescriptor":"{0}","AllowWildcardBinds":true}})",
        kHvSocketSecurityDescriptor);
    std::string table;
    auto add = [&](std::uint32_t port) {
        if (!table.empty()) table += ',';
        table += fmt::format(R"("{}":{})", qvwin::format_guid(qvwin::vsock_service_id(port)),
                             entry_object);
    };
    add(kGuestAgentVsockPort);
    // With the constants 10809 and 16 this adds ports 10809 to 10824.
    for (std::uint32_t i = 0; i < kBlockDevicePortCount; ++i) add(kFirstBlockDevicePort + i);
    return table;
}

// A read-only share adds " kestrelvane.hostshare=564:workspace:ro". The line enters the JSON
// unescaped, so its parts must stay free of quotes and backslashes.
std::string kernel_command_line(const std::optional<HostShare>& share) {
    std::string line(kKernelCommandLine);
    if (share) {
        line += fmt::format(" kestrelvane.hostshare={}:{}", kHostSharePort, kHostShareName);
        if (share->read_only) line += ":ro";
    }
    return line;
}

// The section brings its own leading comma because the template places it right after the HvSocket
// object; an empty string therefore leaves valid JSON when there is no share.
std::string plan9_section(const std::optional<HostShare>& share) {
    if (!share) return "";
    std::string read_only_files;
    for (const auto& file : share->read_only_files)
        read_only_files += fmt::format(R"({}"{}")", read_only_files.empty() ? "" : ",", escaped_path(file));
    if (!read_only_files.empty()) read_only_files = R"(,"ReadOnlyFiles":[)" + read_only_files + "]";
    return fmt::format(
        R"(,"Plan9":{{"Shares":[{{"Name":"{0}","AccessName":"{0}","Path":"{1}","Port":{2},"Flags":{3}{4}}}]}})",
        kHostShareName, escaped_path(share->folder), kHostSharePort, share->read_only ? 1 : 0, read_only_files);
}

}  // namespace

std::string compute_system_document(const VmSpec& inputs, std::uint32_t minor) {
    return fmt::format(
        R"({{"Owner":"{}","SchemaVersion":{{"Major":2,"Minor":{}}},"ShouldTerminateOnLastHandleClosed":true,)"
        R"("VirtualMachine":{{"StopOnReset":true,)"
        R"("Chipset":{{"LinuxKernelDirect":{{"KernelFilePath":"{}","InitRdPath":"{}","KernelCmdLine":"{}"}}}},)"
        R"("ComputeTopology":{{"Memory":{{"SizeInMB":{},"AllowOvercommit":true}},"Processor":{{"Count":{}}}}},)"
        R"("Devices":{{"ComPorts":{{"0":{{"NamedPipe":"{}"}}}},)"
        R"("HvSocket":{{"HvSocketConfig":{{"DefaultBindSecurityDescriptor":"{}","DefaultConnectSecurityDescriptor":"{}",)"
        R"("ServiceTable":{{{}}}}}}}{}}}}}}})",
        kVmOwner, minor, escaped_path(inputs.images.kernel), escaped_path(inputs.images.initrd),
        kernel_command_line(inputs.host_share), inputs.memory_mb, inputs.processors,
        qvwin::json_escape(qvproto::utf8_lossy(inputs.console_pipe)), kHvSocketSecurityDescriptor,
        kHvSocketSecurityDescriptor, service_table(), plan9_section(inputs.host_share));
}

std::expected<HCS_SYSTEM, VmDocumentFailure> vm_document(const VmSpec& inputs,
                                                         std::vector<std::string>& errors) {
    errors.clear();
    VmDocumentFailure failure;
    // Any failure with minor 1, whatever its cause, leads to the try with minor 0. When that one
    // succeeds, errors still holds the 2.1 line, so a non-empty list does not mean that creation
    // failed.
    for (std::uint32_t minor : {1u, 0u}) {
        auto created = qvwin::hcs_create_system(*inputs.api, inputs.id,
                                                compute_system_document(inputs, minor));
        if (created) return *created;
        errors.push_back(fmt::format("schema 2.{}: {}", minor, created.error().display()));
        failure.hresult_known = true;
        failure.hresult = created.error().hresult;
    }
    return std::unexpected(failure);
}

}  // namespace engine
