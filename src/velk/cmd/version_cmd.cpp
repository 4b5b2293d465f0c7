/*
 * Writes the tool version string to stdout, followed by a flush.
 */
#include "velk/cmd/version_cmd.h"

#include <iostream>

void VersionCmd::execute_command() {
    std::cout << "Current version is " << velk::tool_version << std::endl;
}
