/*
 * Stores a new window font family and signals only real changes.
 */
#include "apps/recovery/ui/backend/palette.hpp"

namespace apps {

void Palette::set_font_family(const QString& family) {
    if (family == font_family_) return;
    font_family_ = family;
    emit fontFamilyChanged();
}

}  // namespace apps
