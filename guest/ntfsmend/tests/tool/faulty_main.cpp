// Test-only build of ntfsmend: NTFSMEND_TEST_FAIL_WRITE=N fails the Nth device write with EIO,
// NTFSMEND_TEST_CRASH_WRITE=N ends the process at the Nth write, after its undo record is saved.
#include <cstdlib>
#include <unistd.h>

#include "guest/ntfsmend/run.hpp"
#include "guest/ntfsmend/undo_journal.hpp"

namespace {

long fail_at = 0, crash_at = 0, writes = 0;

long env_number(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::strtol(v, nullptr, 10) : 0;
}

int fault_hook(long long, size_t) {
  ++writes;
  if (writes == crash_at) _exit(99);
  return writes == fail_at ? -1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  fail_at = env_number("NTFSMEND_TEST_FAIL_WRITE");
  crash_at = env_number("NTFSMEND_TEST_CRASH_WRITE");
  ntfsmend::set_write_fault_hook(fault_hook);
  return ntfsmend::run_ntfsmend(argc, argv);
}
