/*
 * Logs each board the factory reports. Each board that can be opened is logged with its serial,
 * description and channel serials, then each board another program holds is logged. A single
 * notice is logged when both lists are empty.
 */
#include "velk/cmd/list_boards_cmd.h"

#include <easylogging++.h>

#include <memory>

#include "velk/core/board_selection.h"
#include "velk/core/velk_board.h"
#include "velk/usb/board_factory.h"

void ListBoardsCmd::execute_command() {
    const std::vector<std::string> serials = BoardFactory::instance().get_serials();
    for (size_t i = 0; i < serials.size(); ++i) {
        // The index walks the same serial list the factory returned, and the unique_ptr deletes
        // each board at the end of its iteration.
        std::unique_ptr<VelkBoard> velk(get_board_at(static_cast<int>(i)));
        const FTDI2XXBoard* ftdi = velk->get_ftdi_board();
        LOG(INFO) << "Board " << ftdi->get_serial() << " : " << ftdi->get_description();
        for (size_t j = 0; j < ftdi->channel_count(); ++j) {
            LOG(INFO) << "  Channel: " << ftdi->channel_serial(j);
        }
    }
    // A board another program holds cannot be opened; it is named all the same.
    const std::vector<std::string>& in_use = BoardFactory::instance().get_boards_in_use();
    for (const std::string& serial : in_use) LOG(INFO) << BoardFactory::in_use_message(serial);
    if (serials.empty() && in_use.empty()) LOG(INFO) << "No velk boards detected";
}
