// `kstx-sim usb`: runs one command on the virtual USB bus.
#pragma once

namespace ksim {

// argv[0] is "usb"; returns the command's exit status, or 1 on a usage error.
int run_usb_command(int argc, char** argv);

}  // namespace ksim
