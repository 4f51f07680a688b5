// APFS volume checks for mounting: the vol= option against the container, and volume names.
#pragma once

namespace vellumd {

// 0, 1 (encrypted volume), 2 (no such volume) or 22 (bad option), with reply_text set on refusal.
int resolve_apfs_volume(const char* device, const char* options);
// Fills name (256 bytes) with the label apfs-label prints, or leaves it unchanged.
void apfs_label_name(const char* device, char (&name)[256]);

}  // namespace vellumd
