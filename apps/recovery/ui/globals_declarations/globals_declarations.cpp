#include "apps/recovery/ui/globals_declarations/globals_declarations.hpp"
