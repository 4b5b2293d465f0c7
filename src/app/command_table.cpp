/*
 * Fills a reactor's command table, one register_command call per command, in the order the
 * commands are listed. Twelve commands are always registered, then four development commands
 * follow. completion_table reads this function twice, once with KSTX_DEVEL set and once without
 * it, to tell the two groups apart.
 */
#include "app/command_table.h"

#include <cstdlib>

#include "kestrelix/cmd/config_cmd.h"
#include "kestrelix/cmd/info_cmd.h"
#include "kestrelix/cmd/injection_cmd.h"
#include "kestrelix/cmd/mux64_cmd.h"
#include "kestrelix/cmd/photon_count_cmd.h"
#include "kestrelix/cmd/show_config_cmd.h"
#include "kestrelix/cmd/threshold_scan_cmd.h"
#include "velk/cmd/acquire_cmd.h"
#include "velk/cmd/firmware_version_cmd.h"
#include "velk/cmd/list_boards_cmd.h"
#include "velk/cmd/raw_acquire_cmd.h"
#include "velk/cmd/reset_cmd.h"
#include "velk/cmd/tdc_acq_cmd.h"
#include "velk/cmd/tdc_calib_cmd.h"
#include "velk/cmd/upload_firmware_cmd.h"
#include "velk/cmd/version_cmd.h"

void register_kstx_commands(VelkReactor& reactor) {
    // The order of these calls is the listing order, and the generated completion script repeats
    // it.
    reactor.register_command(new VersionCmd);
    reactor.register_command(new ListBoardsCmd);
    reactor.register_command(new UploadFirmwareCmd);
    reactor.register_command(new FirmwareVersionCmd);
    reactor.register_command(new TdcCalibCmd);
    reactor.register_command(new TdcAcqCmd);
    reactor.register_command(new KestrelixInfoCmd);
    reactor.register_command(new KestrelixConfigCmd);
    reactor.register_command(new KestrelixShowConfigCmd);
    reactor.register_command(new KestrelixThresholdScanCmd);
    reactor.register_command(new KestrelixPhotonCountCmd);
    reactor.register_command(new ResetCmd);
    // Only the variable's presence is tested, so any value, even an empty one, turns the
    // development commands on.
    if (std::getenv("KSTX_DEVEL") == nullptr) return;
    reactor.register_command(new KestrelixInjectionCmd);
    reactor.register_command(new KestrelixMux64Cmd);
    reactor.register_command(new RawAcquireCmd);
    reactor.register_command(new AcquireCmd);
}
