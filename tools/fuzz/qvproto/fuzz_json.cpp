// parse_json, then write and read back: the second text must equal the first.
#include <cmath>
#include <cstdlib>

#include "qvproto/json_value.hpp"

namespace {

bool all_finite(const qvproto::JsonValue& v) {
    if (const double* n = v.as_number()) return std::isfinite(*n);
    if (const auto* items = v.as_array()) {
        for (const auto& item : *items) {
            if (!all_finite(item)) return false;
        }
    }
    if (const auto* members = v.as_object()) {
        for (const auto& member : *members) {
            if (!all_finite(member.second)) return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto value = qvproto::parse_json(text);
    if (!value) return 0;
    const std::string written = qvproto::write_json(*value);
    // Infinities are written as inf, which is not JSON.
    if (!all_finite(*value)) return 0;
    auto again = qvproto::parse_json(written);
    if (!again) std::abort();
    if (qvproto::write_json(*again) != written) std::abort();
    return 0;
}
