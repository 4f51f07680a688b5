#pragma once

namespace ntfsmend {

// The whole program: parses argv, runs one check, repair or rollback and returns the exit code.
int run_ntfsmend(int argc, char** argv);

}  // namespace ntfsmend
