#include "velk/usb/board_factory.h"

#include <easylogging++.h>

#include <sstream>

#include "velk/usb/fixed_text.h"

namespace {

// Set in a listed record when some program holds the device open.
constexpr DWORD flag_opened = 0x1;

// Reads the product id that the device's EEPROM programs; the status is that of the read, or
// FT_DEVICE_NOT_OPENED when the device cannot be opened because another program holds it.
FT_STATUS read_product_id(int index, WORD& product_id) {
    char manufacturer[32] = {};
    char manufacturer_id[16] = {};
    char description[64] = {};
    char serial_number[16] = {};
    FT_PROGRAM_DATA data{};
    data.Signature1 = 0x00000000;
    data.Signature2 = 0xFFFFFFFF;
    data.Version = 5;
    data.Manufacturer = manufacturer;
    data.ManufacturerId = manufacturer_id;
    data.Description = description;
    data.SerialNumber = serial_number;

    FT_HANDLE handle = nullptr;
    if (FT_Open(index, &handle) == FT_DEVICE_NOT_OPENED) return FT_DEVICE_NOT_OPENED;
    FT_STATUS status = FT_EE_Read(handle, &data);
    FT_Close(handle);
    product_id = data.ProductId;
    return status;
}

}  // namespace

BoardFactory& BoardFactory::instance() {
    static BoardFactory factory;
    return factory;
}

BoardFactory::BoardFactory() {
    DWORD count = 0;
    FT_STATUS status = FT_CreateDeviceInfoList(&count);
    if (status != FT_OK) throw_ft_error(status, "Could not discover any ftdi device");

    std::vector<FT_DEVICE_LIST_INFO_NODE> records(count);
    status = FT_GetDeviceInfoList(records.data(), &count);
    if (status != FT_OK) throw_ft_error(status, "Could not retrieve a list of ftdi devices");
    if (count < records.size()) records.resize(count);

    bool held = false;
    for (size_t i = 0; i < records.size(); ++i) {
        const int index = static_cast<int>(i);
        if (records[i].Flags & flag_opened) {
            LOG(DEBUG) << "Device " << index << " is opened by another program";
            held = true;
            continue;
        }
        WORD product_id = 0;
        status = read_product_id(index, product_id);
        if (status == FT_DEVICE_NOT_OPENED) {
            LOG(DEBUG) << "Device " << index << " cannot be opened (err " << status << ")";
            held = true;
            continue;
        }
        if (status != FT_OK) {
            LOG(DEBUG) << "Device " << index << " cannot read eeprom (err " << status << ")";
            continue;
        }
        if (product_id != FT2232_PRODUCT_ID) {
            std::ostringstream hex;
            hex << std::hex << product_id;
            LOG(DEBUG) << "Device " << index << " is not an FT2232 device (product id 0x"
                       << hex.str() << ")";
            continue;
        }
        FTDI2XXBoard* owner = nullptr;
        for (FTDI2XXBoard* board : boards) {
            if (board->matches_serial(fixed_text(records[i].SerialNumber))) {
                owner = board;
                break;
            }
        }
        if (owner) {
            owner->add_channel(index, records[i]);
        } else {
            boards.push_back(new FTDI2XXBoard(index, records[i]));
        }
    }
    set_aside_incomplete_boards(held);
}

// An FT2232 always lists both its interfaces, so a board that shows one alone had the other
// held by another program (interface A by an acquisition, B by firmware work), which holds the
// board. The listing hides who holds what (a held interface may come without its serial), so
// any held interface makes every lone one a board in use. Otherwise a lone interface B is not
// a board (channel 0 must be interface A), and a lone interface A is a board of one channel.
void BoardFactory::set_aside_incomplete_boards(bool held) {
    std::vector<FTDI2XXBoard*> complete;
    for (FTDI2XXBoard* board : boards) {
        const std::string serial = board->get_serial();
        if (board->channel_count() >= 2 || (!held && !serial.ends_with('B'))) {
            complete.push_back(board);
            continue;
        }
        if (held && !serial.empty()) {
            in_use.push_back(serial.substr(0, serial.size() - 1));
            LOG(DEBUG) << "Board " << in_use.back() << " shows interface " << serial
                       << " alone: in use by another program";
        } else {
            LOG(DEBUG) << "Interface " << serial << " has no interface A beside it: not a board";
        }
        delete board;
    }
    boards = complete;
}

BoardFactory::~BoardFactory() {
    for (FTDI2XXBoard* board : boards) delete board;
}

FTDI2XXBoard* BoardFactory::select_ftdi_board(const std::string& serial) const {
    const size_t detected = boards.size() + in_use.size();
    if (serial.empty() && detected >= 2) {
        throw std::string("There's more than one board detected. Which board do you want to use?");
    }
    if (detected == 0) throw std::string("No board detected");
    if (serial.empty() && !boards.empty()) return boards.front();
    for (FTDI2XXBoard* board : boards) {
        if (board->get_serial() == serial) return board;
    }
    for (const std::string& held : in_use) {
        if (serial.empty() || held == serial) throw in_use_message(held);
    }
    throw "Can't find board " + serial;
}

std::string BoardFactory::in_use_message(const std::string& serial) {
    return "Board " + serial + " is in use by another program";
}

FTDI2XXBoard* BoardFactory::get_ftdi_board(int index) const {
    if (boards.empty()) throw std::string("No board detected");
    if (index < 0 || static_cast<size_t>(index) >= boards.size()) {
        throw std::string("Not enough boards detected?");
    }
    return boards[static_cast<size_t>(index)];
}

std::vector<std::string> BoardFactory::get_serials() const {
    std::vector<std::string> serials;
    for (const FTDI2XXBoard* board : boards) serials.push_back(board->get_serial());
    return serials;
}
