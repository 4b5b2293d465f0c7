// Runs the real kstx without KSTX_SIM on the virtual USB bus of `kstx-sim usb`, so it drives
// the emulated boards through libftdi1 and libusb as it would drive real hardware.
#pragma once

#include <string>
#include <vector>

#include "harness.h"

// `kstx-sim usb BUS_ARGS -- kstx KSTX_ARGS` in the scratch directory.
inline RunResult kstx_on_usb_bus(const std::vector<std::string>& bus_args,
                                 const std::vector<std::string>& kstx_args, const TempDir& dir) {
    std::vector<std::string> args{"usb"};
    args.insert(args.end(), bus_args.begin(), bus_args.end());
    args.push_back("--");
    args.push_back(KSTX_BIN);
    args.insert(args.end(), kstx_args.begin(), kstx_args.end());
    return run_program(KSTX_SIM_BIN, args, dir.path());
}

// Runs a shell script on the bus, with the boards also served on a socket for the control
// interface. The script finds kstx in $KSTX and `kstx-sim ctl --socket ...` in $CTL.
inline RunResult script_on_usb_bus(const std::vector<std::string>& bus_args,
                                   const std::string& script, const TempDir& dir) {
    const std::string socket = dir.file("bus.sock");
    std::vector<std::string> args{"usb", "--socket", socket};
    args.insert(args.end(), bus_args.begin(), bus_args.end());
    args.insert(args.end(), {"--", "/bin/sh", "-c", script});
    return run_program(
        KSTX_SIM_BIN, args, dir.path(),
        {{"KSTX", KSTX_BIN}, {"CTL", std::string(KSTX_SIM_BIN) + " ctl --socket " + socket}});
}
