// The desktop recovery program.
#include "apps/recovery/shell/app_main.hpp"

int main(int argc, char** argv) {
    return apps::app_main(argc, argv);
}
