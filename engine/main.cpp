#include "engine/core/engine_entry.hpp"

int main(int argc, char** argv) { engine::run_program(argc, argv); }
