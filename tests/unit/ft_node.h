// A device-list record as the D2XX enumeration reports it, for building channels and boards.
#pragma once

#include <string>

#include "velk/usb/d2xx.h"
#include "velk/usb/fixed_text.h"

inline FT_DEVICE_LIST_INFO_NODE make_node(const std::string& serial, const std::string& description,
                                          DWORD locid) {
    FT_DEVICE_LIST_INFO_NODE node{};
    node.Type = 6;
    node.ID = 0x04036010;
    node.LocId = locid;
    store_fixed_text(node.SerialNumber, serial);
    store_fixed_text(node.Description, description);
    return node;
}
