// Entry of every test program. The environment is set here rather than by CTest so that a test
// run by hand behaves the same: no test ever sees the machine's real disks, and the sanitizer
// reports of the programs a test starts carry their stacks.
#include <gtest/gtest.h>

#include <cstdlib>

extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

int main(int argc, char** argv) {
    ::setenv("KESTRELVANE_LISTED_DISKS_ONLY", "1", 1);
    ::setenv("UBSAN_OPTIONS", "print_stacktrace=1:halt_on_error=1", 0);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
