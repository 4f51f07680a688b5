// Why the virtual machine platform cannot run a VM, and the user text for it.
#pragma once

#include <optional>
#include <string_view>

#include "qvwin/compute/hcs_api.hpp"
#include "qvwin/registry/hklm_reader.hpp"

namespace qvwin {

enum class VirtualizationProblemCode { vmpOff, vmpReboot, virtOff };

struct VirtualizationProblem {
    VirtualizationProblemCode code;
    std::string_view text;  // Simplified-Chinese user text
};

// "vmpOff", "vmpReboot" or "virtOff".
std::string_view problem_code_name(VirtualizationProblemCode code);

// Whether a failed create is worth one more attempt after starting the compute service.
bool is_virtualization_error(Hresult hresult, const HklmReader& registry);

std::optional<VirtualizationProblem> virtualization_problem(Hresult hresult, const HklmReader& registry);

}  // namespace qvwin
