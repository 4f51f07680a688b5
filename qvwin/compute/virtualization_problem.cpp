/*
 * Turns a failed create's HRESULT into the reason the user is shown, using registry state to tell
 * apart causes that share a code. The result code selects a family first, then pending-reboot keys
 * and the compute service's registration pick the problem within it. Codes outside both families
 * give no problem, and the registry is only read.
 */
#include "qvwin/compute/virtualization_problem.hpp"

#include <array>
#include <cstdint>

#include "qvproto/reason_codes.hpp"

namespace qvwin {
namespace {

constexpr std::string_view vmp_off_text =
    "需要开启 Windows 的“虚拟机平台”功能并重启一次电脑。可重新运行 Kestrelvane 安装程序自动开启，或在“启用或关闭 Windows 功能”中勾选“虚拟机平台”后重启电脑。";
constexpr std::string_view vmp_reboot_text =
    "Windows 的“虚拟机平台”功能已开启，需要重启一次电脑后才能生效。请保存工作并重启电脑后再试。";
constexpr std::string_view virt_off_text =
    "虚拟化环境尚未运行：若刚开启“虚拟机平台”，请先重启一次电脑；若重启后仍无法使用，请在开机 BIOS 中开启虚拟化（Intel VT-x / AMD SVM），在虚拟机中运行请开启嵌套虚拟化。";

constexpr std::array<std::string_view, 3> reboot_pending_keys = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\RebootPending",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\PackagesPending",
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\WindowsUpdate\\Auto Update\\RebootRequired",
};

// Compared as unsigned 32-bit values, since the listed codes have the top bit set.
bool is_one_of(Hresult hresult, std::initializer_list<std::uint32_t> codes) {
    for (std::uint32_t code : codes)
        if (static_cast<std::uint32_t>(hresult) == code) return true;
    return false;
}

// One existing key is enough; the values under it are not looked at.
bool reboot_pending(const HklmReader& registry) {
    for (std::string_view key : reboot_pending_keys)
        if (registry.key_exists(key)) return true;
    return false;
}

// Shows that the service is registered, not that it is running.
bool compute_service_installed(const HklmReader& registry) {
    return registry.read_text("SYSTEM\\CurrentControlSet\\Services\\vmcompute", "ImagePath").has_value();
}

// The text views string literals, so the result may outlive the call.
VirtualizationProblem problem(VirtualizationProblemCode code) {
    switch (code) {
        case VirtualizationProblemCode::vmpOff: return {code, vmp_off_text};
        case VirtualizationProblemCode::vmpReboot: return {code, vmp_reboot_text};
        case VirtualizationProblemCode::virtOff: return {code, virt_off_text};
    }
    return {code, vmp_off_text};
}

}  // namespace

std::string_view problem_code_name(VirtualizationProblemCode code) {
    switch (code) {
        case VirtualizationProblemCode::vmpOff: return qvproto::reason::kVmpOff;
        case VirtualizationProblemCode::vmpReboot: return qvproto::reason::kVmpReboot;
        case VirtualizationProblemCode::virtOff: return qvproto::reason::kVirtOff;
    }
    return qvproto::reason::kVmpOff;
}

bool is_virtualization_error(Hresult hresult, const HklmReader& registry) {
    // The code is tested first, so other failures cost no registry read.
    return is_one_of(hresult, {0x80370108, 0x80370114, 0x8037011E, 0xC0370108}) && compute_service_installed(registry);
}

std::optional<VirtualizationProblem> virtualization_problem(Hresult hresult, const HklmReader& registry) {
    using enum VirtualizationProblemCode;
    if (is_one_of(hresult, {0x80370102, 0x80370303, 0xC0370102})) {
        // Asked before the service: with both present the answer is vmpReboot, not virtOff.
        if (reboot_pending(registry)) return problem(vmpReboot);
        return problem(compute_service_installed(registry) ? virtOff : vmpOff);
    }
    if (is_one_of(hresult, {0x80370114})) {
        // Here an installed service alone also means vmpReboot, where 0x80370102 would give
        // virtOff.
        if (reboot_pending(registry) || compute_service_installed(registry)) return problem(vmpReboot);
        return problem(vmpOff);
    }
    return std::nullopt;
}

}  // namespace qvwin
