// What kstx prints for the emulator's default boards, shared by the tests that expect it.
#pragma once

#include <string>
#include <vector>

// version_firmware of a board with the default profile.
inline const std::string kDefaultFirmwareDescription =
    "Device: EP3C5. Firmware: KSX_TDC_DAQ_CRT. Build: b118@2019/03/14 10:22:05. Version: 6fd8e6e9.";

// list_boards of two default boards: their common description (which ends with the space
// before the interface letter) and their channels in LocId order.
inline const std::vector<std::string> kTwoDefaultBoards = {
    "Board KX0001 : B-KSX-T-002-01 ", "  Channel: KX0001A", "  Channel: KX0001B",
    "Board KX0002 : B-KSX-T-002-01 ", "  Channel: KX0002A", "  Channel: KX0002B",
};
