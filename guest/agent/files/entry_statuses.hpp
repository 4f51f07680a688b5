// The statuses of many entries of one directory, read on the processors the agent may use: a
// large folder's listing is mostly one status read per entry, and each waits on the kernel alone.
#pragma once

#include <cstddef>

#include "guest/agent/files/listings.hpp"

namespace vellumd {

struct StatusRead {
    const char* name = nullptr;  // below the directory
    EntryStatus status;
    int error = 0;  // why the status could not be read; 0 when it was
};

// Fills the status (or error) of every read, each of its own name, whatever thread reads it.
// Returns once all are filled.
void read_entry_statuses(int dirfd, StatusRead* reads, std::size_t count);

}  // namespace vellumd
