// `status`: what is installed, each role's service state, registered apps and data folder.
#pragma once

#include <string>

namespace engine {

std::string engine_status();

}  // namespace engine
