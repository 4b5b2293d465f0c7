// The two real backends behind d2xx.h.
#pragma once

#include <memory>
#include <string>

#include "velk/usb/d2xx.h"

// Real FTDI devices through libftdi1 and libusb.
std::unique_ptr<D2xxBackend> make_libftdi_backend();

// A kstx-sim daemon listening on the Unix socket at socket_path.
std::unique_ptr<D2xxBackend> make_sim_backend(const std::string& socket_path);
