/*
 * Maps each verification mode to the fixed word the report prints; values outside the enum read as
 * "none".
 */
#include "apps/common/export/export_types.hpp"

namespace apps {

std::string_view verification_name(ExportVerification mode) {
    switch (mode) {
        case ExportVerification::None: return "none";
        case ExportVerification::Destination: return "destination";
        case ExportVerification::Source: return "source";
    }
    return "none";
}

}  // namespace apps
