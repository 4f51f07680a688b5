/*
 * Hands the command line to run_ntfsmend and returns its exit code.
 */
#include "guest/ntfsmend/run.hpp"

int main(int argc, char** argv) { return ntfsmend::run_ntfsmend(argc, argv); }
