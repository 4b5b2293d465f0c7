// The program's commands in listing order.
#pragma once

#include "velk/frame/velk_reactor.h"

// Development commands (injection, mux64, raw_acquire, acquire) are registered only when
// KSTX_DEVEL is present in the environment.
void register_kstx_commands(VelkReactor& reactor);
