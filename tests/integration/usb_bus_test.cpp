// The real USB path: kstx through libftdi1 against the emulated boards on the virtual USB bus
// gives what it gives through the emulator client, and USB faults end in the tool's messages.
// Programs we did not write (lsusb, libftdi1's Python bindings) see real FT2232H chips there.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "default_board_texts.h"
#include "harness.h"
#include "usb_bus_harness.h"

namespace {

using Lines = std::vector<std::string>;

// What reset --all prints, one line per sub-module in reset order; a board on the USB bus must
// print the same list.
const Lines kResetAll = {
    "The following board sub-modules (in the same order as they appear) have been RESET:",
    " - FPGA (all)",
    " - FPGA Blocks",
    " - VELK IP Core",
    " - VELK IP Core configuration registers",
    " - FTDI USB chip",
};

// One command that runs both through the emulator client and on the USB bus. emulator_args sets up
// both, and status and messages are what the bus run must give.
struct Case {
    const char* name;
    Lines emulator_args;
    Lines kstx_args;
    int status;
    Lines messages;
};

TEST(UsbBusTest, CommandsGiveTheSameOutputAsThroughTheEmulatorClient) {
    // The last two cases need a board name. With two boards and none named, the tool refuses. A
    // channel's serial with its letter suffix does not match any board.
    const Case cases[] = {
        {"two boards", {"--boards", "2"}, {"list_boards"}, 0, kTwoDefaultBoards},
        {"B listed first and another FTDI device",
         {"--profile", "b_before_a", "--profile", "extra_ftdi"},
         {"list_boards"},
         0,
         kTwoDefaultBoards},
        {"firmware of the first board",
         {"--boards", "2"},
         {"version_firmware", "--board", "KX0001"},
         0,
         {kDefaultFirmwareDescription}},
        {"firmware after a chip reset",
         {"--boards", "2"},
         {"version_firmware", "-u", "--board", "KX0002"},
         0,
         {kDefaultFirmwareDescription}},
        {"every reset", {"--boards", "2"}, {"reset", "--all", "-b", "KX0002"}, 0, kResetAll},
        {"no board named",
         {"--boards", "2"},
         {"version_firmware"},
         1,
         {"Exception: There's more than one board detected. Which board do you want to use?"}},
        {"a channel serial instead of the board's",
         {"--boards", "2"},
         {"version_firmware", "--board", "KX0001A"},
         1,
         {"Exception: Can't find board KX0001A"}},
    };
    // Each case gets its own daemon, so a reset or failure in one case cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimDaemon sim(c.emulator_args);
        const RunResult via_client = sim.kstx(c.kstx_args);
        // A separate bus, started with the same emulator arguments, runs kstx without KSTX_SIM in
        // the daemon's directory.
        const RunResult via_usb = kstx_on_usb_bus(c.emulator_args, c.kstx_args, sim.dir());
        // The bus run is checked against both the fixed expectation and the client run, so a
        // failure shows which of the two paths changed.
        EXPECT_EQ(via_usb.status, c.status) << via_usb.out << via_usb.err;
        EXPECT_EQ(log_messages(via_usb.out), c.messages) << via_usb.err;
        EXPECT_EQ(via_usb.status, via_client.status);
        EXPECT_EQ(log_messages(via_usb.out), log_messages(via_client.out));
    }
}

TEST(UsbBusTest, WhatTheToolSendsThroughLibftdiReachesTheBoard) {
    TempDir dir;
    const RunResult r = script_on_usb_bus(
        {},
        "\"$KSTX\" reset --all && $CTL fastcmds 0 && \"$KSTX\" version_firmware && $CTL clock 0",
        dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const Lines lines = lines_of(r.out);
    Lines fast_commands;
    // Only lines starting with "internal " are fast commands; log lines and the other control
    // output are dropped.
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(fast_commands),
                 [](const std::string& line) { return line.rfind("internal ", 0) == 0; });
    // The DAQ stop of the board's selection, the reset sequence after its own DAQ stop, and the
    // FTDI clock stopped at the end of the run.
    EXPECT_EQ(fast_commands, (Lines{"internal 11", "internal 11", "internal 6", "internal 8",
                                    "internal 7", "internal 5", "internal 9"}));
    // The last output line comes from "$CTL clock 0", so the clock was off after version_firmware
    // exited.
    EXPECT_EQ(lines.back(), "off");
    // The last log message is version_firmware's description, so the board still answered after
    // the reset.
    EXPECT_EQ(log_messages(r.out).back(), kDefaultFirmwareDescription);
}

// An expected failure. fatal_end is a suffix the Fatal line must end with, and an empty fatal_end
// matches any ending.
struct Fault {
    const char* name;
    Lines bus_args;
    std::string script;
    std::string fatal_start;  // the Fatal line starts with this
    std::string fatal_end;
};

TEST(UsbBusTest, UsbFaultsEndInTheToolsOwnMessages) {
    // The first two cases stall libftdi's setup requests. The sixth unplugs after a fixed 0.5 s,
    // so the point the tool has reached is not fixed and only "Exception: " is required. The
    // seventh polls "requests 0" every 0.05 s until the board has seen a request, so the tool is
    // surely waiting and libusb reports the lost device. In both, wait $! makes kstx's status the
    // script's.
    const Fault faults[] = {
        {"the chip stalls the bit-mode request",
         {"--stall", "bit-mode"},
         "\"$KSTX\" version_firmware",
         "Exception: FTDI2XXChannel status invalid at ",
         ": FT_IO_ERROR (libftdi: unable to configure bitbang mode. Perhaps not a BM/2232C type "
         "chip?)"},
        {"the chip stalls the latency-timer request",
         {"--stall", "latency-timer"},
         "\"$KSTX\" version_firmware",
         "Exception: FTDI2XXChannel status invalid at ",
         ": FT_IO_ERROR (libftdi: unable to set latency timer)"},
        {"a reply never comes",
         {},
         "$CTL fault 0 mute 1 >/dev/null && \"$KSTX\" version_firmware",
         "Exception: Exceeded read retries to ftdi",
         ""},
        {"a reply comes a byte short",
         {},
         "$CTL fault 0 short 1 >/dev/null && \"$KSTX\" version_firmware",
         "Exception: Exceeded read retries to ftdi",
         ""},
        {"the board was unplugged",
         {"--boards", "2"},
         "$CTL unplug KX0002 >/dev/null && \"$KSTX\" version_firmware -b KX0002",
         "Exception: Can't find board KX0002",
         ""},
        {"the board goes away while the tool waits for a reply",
         {},
         "$CTL fault 0 mute 1000 >/dev/null; \"$KSTX\" version_firmware & sleep 0.5; "
         "$CTL unplug 0 >/dev/null; wait $!",
         "Exception: ",
         ""},
        {"the board is unplugged once the tool waits for its first reply",
         {},
         "$CTL fault 0 mute 1000 >/dev/null; \"$KSTX\" version_firmware & "
         "until [ -n \"$($CTL requests 0)\" ]; do sleep 0.05; done; "
         "$CTL unplug 0 >/dev/null; wait $!",
         "Exception: FTDI2XXChannel status invalid at ",
         ": FT_IO_ERROR (libusb: LIBUSB_ERROR_NO_DEVICE)"},
    };
    for (const Fault& f : faults) {
        SCOPED_TRACE(f.name);
        // Each fault gets a fresh directory and bus, so a board left unplugged or muted does not
        // carry over.
        TempDir dir;
        const RunResult r = script_on_usb_bus(f.bus_args, f.script, dir);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const Lines fatal = log_messages(r.out, "F");
        // Exactly one Fatal message must be logged for each fault.
        ASSERT_EQ(fatal.size(), 1u) << r.out << r.err;
        EXPECT_EQ(fatal[0].rfind(f.fatal_start, 0), 0u) << fatal[0];
        // The size test comes first, so the subtraction cannot wrap around when the line is
        // shorter than the expected ending.
        EXPECT_TRUE(fatal[0].size() >= f.fatal_end.size() &&
                    fatal[0].compare(fatal[0].size() - f.fatal_end.size(), std::string::npos,
                                     f.fatal_end) == 0)
            << fatal[0];
    }
}

// The ASIC configuration through libftdi1: a file edit written with config reads back with
// show_config exactly as edited, and the file read before matches the emulator client's.
TEST(UsbBusTest, ConfigurationRoundTripsThroughLibftdi) {
    TempDir dir;
    const RunResult r = script_on_usb_bus(
        {},
        "\"$KSTX\" show_config -o before.txt && "
        "sed 's/^IthCh\\[3\\] = 0x[0-9a-f]*/IthCh[3] = 0x1f/' before.txt > edited.txt && "
        "\"$KSTX\" config -f edited.txt -c && \"$KSTX\" show_config -o after.txt && "
        "$CTL asic-transfers 0",
        dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(log_messages(r.out, "E").empty()) << r.out;
    const std::string edited = read_file(dir.file("edited.txt"));
    // This proves the sed matched; without the edited line, the round trip below would compare
    // unchanged files.
    ASSERT_NE(edited.find("\nIthCh[3] = 0x1f\n"), std::string::npos) << edited;
    // The edit must change the file, so the register was not already 0x1f and after.txt cannot
    // match by chance.
    EXPECT_NE(edited, read_file(dir.file("before.txt")));
    EXPECT_EQ(read_file(dir.file("after.txt")), edited);
    // show_config reads once; config's file and option phases each read, write, read back.
    const Lines lines = lines_of(r.out);
    ASSERT_GE(lines.size(), 8u);
    // Traced: show_config before reads 39. Config's file phase reads 39, writes 38 and reads 38,
    // and its option phase does the same. show_config after reads 39, giving eight transfers.
    EXPECT_EQ(Lines(lines.end() - 8, lines.end()),
              (Lines{"read 39", "read 39", "write 38", "read 38", "read 39", "write 38", "read 38",
                     "read 39"}));

    // A default daemon in its own directory: reading the configuration through the emulator client
    // gives the same file the bus run read first.
    SimDaemon sim;
    ASSERT_EQ(sim.kstx({"show_config", "-o", "client.txt"}).status, 0);
    EXPECT_EQ(read_file(sim.dir().file("client.txt")), read_file(dir.file("before.txt")));
}

// Every value lsusb -v shows for a descriptor field, by field name (e.g. "iSerial" -> "3 KX0001").
std::map<std::string, std::multiset<std::string>> lsusb_fields(const std::string& out) {
    // Each line's first word is the key and the rest, after whitespace, the value. The multiset
    // keeps a value once per occurrence, so two boards give two iSerial entries.
    std::map<std::string, std::multiset<std::string>> fields;
    for (const std::string& line : lines_of(out)) {
        std::istringstream words(line);
        std::string name;
        // Blank lines have no first word and are skipped.
        if (!(words >> name)) continue;
        std::string rest;
        std::getline(words >> std::ws, rest);
        fields[name].insert(rest);
    }
    return fields;
}

// What one USB device must show. endpoints is how many wMaxPacketSize lines it adds, each equal to
// max_packet.
struct ListedDevice {
    const char* id;  // vendor:product
    const char* manufacturer;
    const char* product;
    const char* serial;
    const char* bcd_device;
    int endpoints;
    const char* max_packet;  // of the bulk endpoints
};

// The wMaxPacketSize text lsusb prints for a 512-byte bulk endpoint.
constexpr char kHighSpeed[] = "0x0200  1x 512 bytes";

// The strings come whole (sysfs attributes end in a newline that lsusb strips), and the
// descriptors are an FT2232H's: two bulk interfaces of 512-byte packets, bus powered at 90 mA.
TEST(UsbBusTest, LsusbShowsEachBoardAsAnFt2232h) {
    struct Case {
        const char* name;
        Lines bus_args;
        std::vector<ListedDevice> devices;
    };
    // The FT232R cable has its own strings, bcdDevice 6.00 and two 64-byte endpoints; it must be
    // listed beside the board.
    const Case cases[] = {
        {"two boards",
         {"--boards", "2"},
         {{"0403:6010", "FTDI", "B-KSX-T-002-01", "KX0001", "7.00", 4, kHighSpeed},
          {"0403:6010", "FTDI", "B-KSX-T-002-01", "KX0002", "7.00", 4, kHighSpeed}}},
        {"a board beside an FT232R cable",
         {"--profile", "extra_ftdi"},
         {{"0403:6010", "FTDI", "B-KSX-T-002-01", "KX0001", "7.00", 4, kHighSpeed},
          {"0403:6001", "FTDI", "FT232R USB UART", "A50285BI", "6.00", 2, "0x0040  1x 64 bytes"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::vector<std::string> args{"usb"};
        args.insert(args.end(), c.bus_args.begin(), c.bus_args.end());
        // lsusb -v runs as the bus's child process, so it lists the emulated devices.
        args.insert(args.end(), {"--", "/usr/bin/lsusb", "-v"});
        const RunResult r = run_program(KSTX_SIM_BIN, args, dir.path());
        ASSERT_EQ(r.status, 0) << r.out << r.err;

        std::map<std::string, std::multiset<std::string>> want;
        for (const ListedDevice& d : c.devices) {
            // lsusb puts the string descriptor index (1, 2 or 3) before the text of manufacturer,
            // product and serial.
            want["Bus"].insert(std::string(d.id) + " " + d.manufacturer + " " + d.product);
            want["iManufacturer"].insert(std::string("1 ") + d.manufacturer);
            want["iProduct"].insert(std::string("2 ") + d.product);
            want["iSerial"].insert(std::string("3 ") + d.serial);
            want["bcdDevice"].insert(d.bcd_device);
            want["MaxPower"].insert("90mA");
            // An FT2232H adds four 512-byte entries, an in and an out endpoint for each of its two
            // interfaces; the FT232R adds two.
            for (int i = 0; i < d.endpoints; ++i) want["wMaxPacketSize"].insert(d.max_packet);
        }
        auto fields = lsusb_fields(r.out);
        // "Bus 001 Device 002: ID 0403:6010 FTDI B-KSX-T-002-01": keep what follows "ID".
        std::multiset<std::string> headers;
        for (const std::string& line : fields["Bus"]) {
            // 5 is the length of ": ID ", so the kept value starts with "0403:6010".
            const size_t id = line.find(": ID ");
            if (id != std::string::npos) headers.insert(line.substr(id + 5));
        }
        fields["Bus"] = headers;
        // Only fields named in want are compared. A field lsusb never printed reads as an empty
        // set through operator[] and fails.
        for (const auto& [field, values] : want) EXPECT_EQ(fields[field], values) << field;
    }
}

// libftdi1's Python bindings: find the boards, read their strings, open interface B in MPSSE
// mode, drive the low byte and read the pins back with opcode 0x81. While interface A runs its
// synchronous FIFO, B's MPSSE answers nothing; once A is reset it answers again.
constexpr char kFtdiProbe[] = R"(import sys
import ftdi1

def check(ctx, ret, what):
    if ret < 0:
        sys.exit(what + ": " + ftdi1.get_error_string(ctx))

def read_pins(ctx):
    for _ in range(20):
        ret, data = ftdi1.read_data(ctx, 1)
        check(ctx, ret, "read")
        if ret > 0:
            return "%02x" % data[0]
    return "none"

ctx = ftdi1.new()
ret, devices = ftdi1.usb_find_all(ctx, 0x0403, 0x6010)
check(ctx, ret, "find")
found = []
node = devices
while node:
    ret, manufacturer, product, serial = ftdi1.usb_get_strings(ctx, node.dev)
    check(ctx, ret, "strings")
    found.append((serial, manufacturer, product, node.dev))
    node = node.next
found.sort()
for index, (serial, manufacturer, product, dev) in enumerate(found):
    print("device", serial, manufacturer, product)
    check(ctx, ftdi1.set_interface(ctx, ftdi1.INTERFACE_B), "interface B")
    check(ctx, ftdi1.usb_open_dev(ctx, dev), "open B")
    check(ctx, ftdi1.set_bitmode(ctx, 0, ftdi1.BITMODE_MPSSE), "MPSSE")
    value = 0x0A if index == 0 else 0x03
    check(ctx, ftdi1.write_data(ctx, bytes([0x80, value, 0x0F, 0x81])), "write")
    print("pins", serial, read_pins(ctx))
    if index == 0:
        a = ftdi1.new()
        check(a, ftdi1.set_interface(a, ftdi1.INTERFACE_A), "interface A")
        check(a, ftdi1.usb_open_dev(a, dev), "open A")
        check(a, ftdi1.set_bitmode(a, 0xFF, ftdi1.BITMODE_SYNCFF), "FIFO on A")
        check(ctx, ftdi1.write_data(ctx, bytes([0x81])), "write")
        print("fifo-on-a", serial, read_pins(ctx))
        check(a, ftdi1.set_bitmode(a, 0, ftdi1.BITMODE_RESET), "reset A")
        check(ctx, ftdi1.write_data(ctx, bytes([0x81])), "write")
        print("a-reset", serial, read_pins(ctx))
        check(a, ftdi1.usb_close(a), "close A")
        ftdi1.free(a)
    check(ctx, ftdi1.usb_close(ctx), "close B")
ftdi1.list_free2(devices)
ftdi1.free(ctx)
)";

TEST(UsbBusTest, LibftdiPythonBindingsSeeTheBoardsAndDriveInterfaceB) {
    TempDir dir;
    // The temporary ofstream is closed at the end of this statement, so probe.py is complete
    // before the script starts.
    std::ofstream(dir.file("probe.py")) << kFtdiProbe;
    // After the probe, mpsse prints each board's interface B state, which must match what the
    // probe drove.
    const RunResult r = script_on_usb_bus(
        {"--boards", "2"}, "/usr/bin/python3 probe.py && $CTL mpsse KX0001 && $CTL mpsse KX0002",
        dir);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Pins set as outputs (0x0F) drive the value, the inputs read high.
    EXPECT_EQ(lines_of(r.out),
              (Lines{"device KX0001 FTDI B-KSX-T-002-01", "pins KX0001 fa", "fifo-on-a KX0001 none",
                     "a-reset KX0001 fa", "device KX0002 FTDI B-KSX-T-002-01", "pins KX0002 f3",
                     "loopback 0", "low-pins 250", "high-pins 255", "loopback 0", "low-pins 243",
                     "high-pins 255"}))
        << r.err;
}

}  // namespace
