#include "app/command_table.h"

#include <cstdlib>

#include "velk/cmd/acquire_cmd.h"
#include "velk/cmd/firmware_version_cmd.h"
#include "velk/cmd/list_boards_cmd.h"
#include "velk/cmd/raw_acquire_cmd.h"
#include "velk/cmd/reset_cmd.h"
#include "velk/cmd/version_cmd.h"

void register_kstx_commands(VelkReactor& reactor) {
    reactor.register_command(new VersionCmd);
    reactor.register_command(new ListBoardsCmd);
    reactor.register_command(new FirmwareVersionCmd);
    reactor.register_command(new ResetCmd);
    if (std::getenv("KSTX_DEVEL") == nullptr) return;
    reactor.register_command(new RawAcquireCmd);
    reactor.register_command(new AcquireCmd);
}
