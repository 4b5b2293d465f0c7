/*
 * Checks how BoardFactory turns the fake D2XX device list into boards. It pairs the A and B
 * interfaces of each FT2232 into one board, skips devices it cannot use with a DEBUG line, and
 * records boards another program holds. It then hands boards out by serial or by index. Every test
 * installs a FakeD2xx through FakeD2xxScope and fills its device list and failure map before
 * constructing the factory, because the constructor enumerates at once. Expectations compare the
 * fake's recorded call strings and the lines captured by UsbLogCapture.
 */
#include "velk/usb/board_factory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fake_d2xx.h"
#include "thrown_by.h"
#include "usb_log_capture.h"

namespace {

using Device = FakeD2xx::Device;

// The two interfaces of board `serial`, listed A then B.
std::vector<Device> ft2232(const std::string& serial, DWORD locid) {
    // Interface B sits at locid + 1, so the pair for 0x11 uses 0x11 and 0x12. The expected board
    // description "Kestrelix KX1 " keeps its trailing space because it is the shared prefix of
    // both descriptions.
    return {{serial + "A", "Kestrelix " + serial + " A", locid},
            {serial + "B", "Kestrelix " + serial + " B", locid + 1}};
}

// Joins several device lists in the given order, so a device's position in the result is the index
// the factory sees. The "Device 1" in a message counts from zero.
std::vector<Device> concat(std::initializer_list<std::vector<Device>> parts) {
    std::vector<Device> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Plain snapshot of one board, comparable with == so a whole board list can be checked in one
// EXPECT_EQ. The printer below makes gtest show mismatches readably.
struct ExpectedBoard {
    std::string serial;
    std::string description;
    std::vector<std::string> channels;

    bool operator==(const ExpectedBoard&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ExpectedBoard& b) {
    out << b.serial << " '" << b.description << "' [";
    for (const auto& c : b.channels) out << " " << c;
    return out << " ]";
}

// Reads back every board in the order get_boards returns, with its channel serials in channel
// order. The expected lists therefore also fix both orderings.
std::vector<ExpectedBoard> describe(const BoardFactory& factory) {
    std::vector<ExpectedBoard> found;
    for (const FTDI2XXBoard* board : factory.get_boards()) {
        ExpectedBoard b{board->get_serial(), board->get_description(), {}};
        for (size_t j = 0; j < board->channel_count(); ++j) {
            b.channels.push_back(board->channel_serial(j));
        }
        found.push_back(b);
    }
    return found;
}

// One enumeration scenario. skipped holds DEBUG lines that must appear somewhere in the log, not
// the whole log. in_use lists the serials get_boards_in_use must return, in order.
struct GroupingCase {
    const char* name;
    std::vector<Device> devices;
    std::vector<ExpectedBoard> boards;
    std::vector<std::string> skipped;      // DEBUG lines of the devices left out
    std::vector<std::string> in_use = {};  // boards another program holds
};

TEST(BoardFactoryTest, GroupsFt2232InterfacesIntoBoards) {
    // Product id 0x6001 differs from FT2232_PRODUCT_ID, so this device is skipped and its id is
    // logged in hex. Devices given only three fields, like those from ft2232, are treated as
    // readable FT2232 interfaces.
    Device other_chip{"FT9XYZ", "FT232R USB UART", 0x31, 0x6001};
    // The fifth field is the status the fake returns from the EEPROM read; the factory logs it as
    // a number, err 11 below.
    Device unreadable{"KX1A", "Kestrelix KX1 A", 0x11, FT2232_PRODUCT_ID, FT_EEPROM_READ_FAILED};
    Device unreadable_b{"KX1B", "Kestrelix KX1 B", 0x12, FT2232_PRODUCT_ID, FT_EEPROM_READ_FAILED};
    // Held by another program: listed opened without its strings, as the driver shows it, or
    // listed in full but refused at the open.
    Device listed_opened{"", "", 0x11, FT2232_PRODUCT_ID, FT_OK, 0x1};
    // The seventh field is the status the fake returns from Open, so this device is listed in full
    // but fails when opened.
    Device refused_a{"KX1A", "Kestrelix KX1 A",   0x11, FT2232_PRODUCT_ID, FT_OK,
                     0,      FT_DEVICE_NOT_OPENED};
    Device refused_b{"KX1B", "Kestrelix KX1 B",   0x12, FT2232_PRODUCT_ID, FT_OK,
                     0,      FT_DEVICE_NOT_OPENED};
    // Cases worth tracing: B listed first still yields channels A then B, and interleaved boards
    // come out in the order of their first interface. An unreadable B leaves A as a one-channel
    // board whose serial is the whole KX1A, while an unreadable A leaves B rejected as no board. A
    // refused open of either interface drops the board and reports it in use.
    const std::vector<GroupingCase> cases = {
        {"no device", {}, {}, {}},
        {"one board", ft2232("KX1", 0x11), {{"KX1", "Kestrelix KX1 ", {"KX1A", "KX1B"}}}, {}},
        {"interface B listed first",
         {{"KX1B", "Kestrelix KX1 B", 0x12}, {"KX1A", "Kestrelix KX1 A", 0x11}},
         {{"KX1", "Kestrelix KX1 ", {"KX1A", "KX1B"}}},
         {}},
        {"two boards interleaved",
         {{"KX1A", "Kestrelix KX1 A", 0x11},
          {"KX2A", "Kestrelix KX2 A", 0x21},
          {"KX2B", "Kestrelix KX2 B", 0x22},
          {"KX1B", "Kestrelix KX1 B", 0x12}},
         {{"KX1", "Kestrelix KX1 ", {"KX1A", "KX1B"}}, {"KX2", "Kestrelix KX2 ", {"KX2A", "KX2B"}}},
         {}},
        {"another FTDI chip",
         concat({{ft2232("KX1", 0x11)[0]}, {other_chip}, {ft2232("KX1", 0x11)[1]}}),
         {{"KX1", "Kestrelix KX1 ", {"KX1A", "KX1B"}}},
         {"Device 1 is not an FT2232 device (product id 0x6001)"}},
        {"unreadable EEPROM of interface A",
         {unreadable, ft2232("KX1", 0x11)[1]},
         {},
         {"Device 0 cannot read eeprom (err 11)",
          "Interface KX1B has no interface A beside it: not a board"}},
        {"unreadable EEPROM of interface B",
         {ft2232("KX1", 0x11)[0], unreadable_b},
         {{"KX1A", "Kestrelix KX1 A", {"KX1A"}}},
         {"Device 1 cannot read eeprom (err 11)"}},
        {"interface A listed opened",
         concat({{listed_opened, ft2232("KX1", 0x11)[1]}, ft2232("KX2", 0x21)}),
         {{"KX2", "Kestrelix KX2 ", {"KX2A", "KX2B"}}},
         {"Device 0 is opened by another program",
          "Board KX1 shows interface KX1B alone: in use by another program"},
         {"KX1"}},
        {"interface A refused",
         {refused_a, ft2232("KX1", 0x11)[1]},
         {},
         {"Device 0 cannot be opened (err 3)"},
         {"KX1"}},
        {"interface B refused",
         {ft2232("KX1", 0x11)[0], refused_b},
         {},
         {"Device 1 cannot be opened (err 3)"},
         {"KX1"}},
    };
    // Each case gets a fresh fake and log capture, so devices, calls and log lines never carry
    // over. The factory is built only after the device list is set, because enumeration happens in
    // its constructor.
    for (const GroupingCase& c : cases) {
        SCOPED_TRACE(c.name);
        FakeD2xxScope scope;
        UsbLogCapture log;
        scope.fake().devices = c.devices;
        BoardFactory factory;
        EXPECT_EQ(describe(factory), c.boards);
        EXPECT_EQ(factory.get_boards_in_use(), c.in_use);
        for (const std::string& line : c.skipped) {
            EXPECT_TRUE(log.has(el::Level::Debug, line)) << line;
        }
    }
}

// Records what the enumeration passes to the EEPROM read.
class EeReadRecorder : public FakeD2xx {
  public:
    // A copy of each FT_PROGRAM_DATA taken before the base fake fills it. The test therefore sees
    // what the factory prepared, not what the read returned.
    std::vector<FT_PROGRAM_DATA> requests;

    FT_STATUS ee_read(FT_HANDLE handle, FT_PROGRAM_DATA* data) override {
        requests.push_back(*data);
        return FakeD2xx::ee_read(handle, data);
    }
};

TEST(BoardFactoryTest, ProbesEachDeviceWithAPreparedEepromRead) {
    // The recorder is handed to install_d2xx_backend, which returns the backend it replaces. The
    // reference `fake` is used while the recorder is installed, and the previous backend is put
    // back at the end so later tests are unaffected.
    auto owned = std::make_unique<EeReadRecorder>();
    EeReadRecorder& fake = *owned;
    fake.devices = ft2232("KX1", 0x11);
    auto previous = install_d2xx_backend(std::move(owned));
    {
        UsbLogCapture quiet;
        BoardFactory factory;
        // After the two list calls, each device is opened, probed and closed before the next one,
        // so no handle stays open once enumeration ends.
        EXPECT_EQ(fake.calls, (std::vector<std::string>{"CreateDeviceInfoList", "GetDeviceInfoList",
                                                        "Open 0", "EE_Read 0", "Close 0", "Open 1",
                                                        "EE_Read 1", "Close 1"}));
        ASSERT_EQ(fake.requests.size(), 2u);
        const FT_PROGRAM_DATA& data = fake.requests[0];
        // The signatures, version and non-null string buffers are what the factory must prepare
        // before the read; they are checked on the first request.
        EXPECT_EQ(data.Signature1, 0x00000000u);
        EXPECT_EQ(data.Signature2, 0xFFFFFFFFu);
        EXPECT_EQ(data.Version, 5u);
        EXPECT_NE(data.Manufacturer, nullptr);
        EXPECT_NE(data.ManufacturerId, nullptr);
        EXPECT_NE(data.Description, nullptr);
        EXPECT_NE(data.SerialNumber, nullptr);
    }
    install_d2xx_backend(std::move(previous));
}

TEST(BoardFactoryTest, EnumerationFailuresNameTheStatus) {
    struct Case {
        const char* failing_call;
        FT_STATUS status;
        const char* message;
    };
    // A failure in either list call aborts construction with an exception whose message names the
    // FT_STATUS. The failures map makes the fake return that status from the named call.
    const std::vector<Case> cases = {
        {"CreateDeviceInfoList", FT_IO_ERROR, "Could not discover any ftdi device: FT_IO_ERROR"},
        {"GetDeviceInfoList", FT_DEVICE_NOT_FOUND,
         "Could not retrieve a list of ftdi devices: FT_DEVICE_NOT_FOUND"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing_call);
        FakeD2xxScope scope;
        UsbLogCapture quiet;
        scope.fake().devices = ft2232("KX1", 0x11);
        scope.fake().failures[c.failing_call] = c.status;
        // thrown_by returns the exception message, or an empty string when nothing is thrown; the
        // factory is built and destroyed inside the lambda.
        EXPECT_EQ(thrown_by([] { BoardFactory factory; }), c.message);
    }
}

struct SelectionCase {
    int boards;
    std::string serial;
    std::string chosen;  // serial of the board handed out, or empty
    std::string error;
};

TEST(BoardFactoryTest, SelectsTheBoardNamedOrTheOnlyOne) {
    // Boards KX1 and KX2 are built by the loop below. Selection needs the exact board serial, so a
    // channel serial (KX2A) or a prefix (KX) is refused. An empty serial works only with exactly
    // one board, and "No board detected" takes precedence over a given serial.
    const std::vector<SelectionCase> cases = {
        {2, "", "", "There's more than one board detected. Which board do you want to use?"},
        {0, "", "", "No board detected"},
        {0, "KX1", "", "No board detected"},
        {1, "", "KX1", ""},
        {1, "KX1", "KX1", ""},
        {2, "KX2", "KX2", ""},
        {2, "KX2A", "", "Can't find board KX2A"},
        {1, "KX", "", "Can't find board KX"},
    };
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.boards) + " boards, '" + c.serial + "'");
        FakeD2xxScope scope;
        UsbLogCapture quiet;
        for (int b = 1; b <= c.boards; ++b) {
            // Board b gets locid 0x10 * b, so KX1 sits at 0x10/0x11 and KX2 at 0x20/0x21.
            for (const Device& d : ft2232("KX" + std::to_string(b), 0x10 * b)) {
                scope.fake().devices.push_back(d);
            }
        }
        BoardFactory factory;
        FTDI2XXBoard* chosen = nullptr;
        EXPECT_EQ(thrown_by([&] { chosen = factory.select_ftdi_board(c.serial); }), c.error);
        // chosen stays null when the call throws, which the empty expected serial checks.
        EXPECT_EQ(chosen ? chosen->get_serial() : "", c.chosen);
    }
}

// A board another program holds is detected, named and never handed out.
TEST(BoardFactoryTest, ABoardInUseIsReportedByItsSerial) {
    struct Case {
        std::vector<Device> devices;
        std::string serial;
        std::string chosen;
        std::string error;
    };
    Device opened_a{"", "", 0x11, FT2232_PRODUCT_ID, FT_OK, 0x1};
    const std::vector<Device> kx1_in_use = {opened_a, ft2232("KX1", 0x11)[1]};
    const std::vector<Device> kx1_in_use_kx2_free = concat({kx1_in_use, ft2232("KX2", 0x21)});
    // An in-use board still counts. With KX2 free beside it, an empty serial is ambiguous instead
    // of falling back to KX2. Naming the in-use board gives its own message, and KX1B is not a
    // board serial at all.
    const std::vector<Case> cases = {
        {kx1_in_use, "", "", "Board KX1 is in use by another program"},
        {kx1_in_use, "KX1", "", "Board KX1 is in use by another program"},
        {kx1_in_use, "KX1B", "", "Can't find board KX1B"},
        {kx1_in_use_kx2_free, "", "",
         "There's more than one board detected. Which board do you want to use?"},
        {kx1_in_use_kx2_free, "KX1", "", "Board KX1 is in use by another program"},
        {kx1_in_use_kx2_free, "KX2", "KX2", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.devices.size()) + " devices, '" + c.serial + "'");
        FakeD2xxScope scope;
        UsbLogCapture quiet;
        scope.fake().devices = c.devices;
        BoardFactory factory;
        FTDI2XXBoard* chosen = nullptr;
        EXPECT_EQ(thrown_by([&] { chosen = factory.select_ftdi_board(c.serial); }), c.error);
        EXPECT_EQ(chosen ? chosen->get_serial() : "", c.chosen);
        // The held interface is never opened, not even to read its EEPROM.
        EXPECT_EQ(scope.fake().count_calls("Open 0"), 0);
    }
}

TEST(BoardFactoryTest, HandsOutBoardsByIndex) {
    struct Case {
        int boards;
        int index;
        std::string chosen;
        std::string error;
    };
    // The index must lie in 0..count-1; both 2 and -1 give the same error. With no boards, "No
    // board detected" comes first.
    const std::vector<Case> cases = {
        {0, 0, "", "No board detected"},
        {2, 0, "KX1", ""},
        {2, 1, "KX2", ""},
        {2, 2, "", "Not enough boards detected?"},
        {2, -1, "", "Not enough boards detected?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.boards) + " boards, index " + std::to_string(c.index));
        FakeD2xxScope scope;
        UsbLogCapture quiet;
        if (c.boards == 2)
            scope.fake().devices = concat({ft2232("KX1", 0x10), ft2232("KX2", 0x20)});
        BoardFactory factory;
        FTDI2XXBoard* chosen = nullptr;
        EXPECT_EQ(thrown_by([&] { chosen = factory.get_ftdi_board(c.index); }), c.error);
        EXPECT_EQ(chosen ? chosen->get_serial() : "", c.chosen);
        // get_serials counts every detected board whatever the index lookup did.
        EXPECT_EQ(factory.get_serials().size(), static_cast<size_t>(c.boards));
    }
}

TEST(BoardFactoryTest, ListsSerialsInDiscoveryOrderAndClosesBoardsWhenDestroyed) {
    FakeD2xxScope scope;
    UsbLogCapture quiet;
    // KX7 is listed first despite its higher locid, so serials follow discovery order, not locid.
    // KX3's channel 0 is device index 2, so destroying the factory closes only that opened handle.
    scope.fake().devices = concat({ft2232("KX7", 0x70), ft2232("KX3", 0x30)});
    auto factory = std::make_unique<BoardFactory>();
    EXPECT_EQ(factory->get_serials(), (std::vector<std::string>{"KX7", "KX3"}));

    factory->select_ftdi_board("KX3")->open();
    scope.fake().calls.clear();
    factory.reset();
    EXPECT_EQ(scope.fake().calls, (std::vector<std::string>{"Close 2"}));
}

}  // namespace
