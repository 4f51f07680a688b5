// Flushing what the agent wrote. A VM's kernel is the agent's own, so it syncs everything; a
// hosted agent shares the machine's kernel, where a global sync also waits for every other file
// system of the machine (a hung FUSE mount of someone else's among them), so it flushes only
// the file systems mounted since it started.
#pragma once

namespace vellumd {

// Notes the mounts that are there already; called once at start, before any mount of the agent.
void note_mounts_at_start();
void sync_own_file_systems();

}  // namespace vellumd
