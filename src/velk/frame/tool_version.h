// The tool's version, as `kstx version` prints it and every run record holds it.
#pragma once

#include <string>

namespace velk {

inline const std::string tool_version = "6fd8e6e9-18466836";

}  // namespace velk
