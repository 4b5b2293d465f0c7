// The control commands of a coincidence cable: what `cable` shows, pulling it out and putting it
// back as the boards see it (the slave's external clock), the external clock fault it takes
// the place of, and the shared pulses in `tdc-hits`.
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim_control_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

class SimCableControlTest : public SimControlFixture {
  protected:
    SimCableControlTest() : SimControlFixture({"default", "default", "no_tdc"}, 3, 1, {{1, 2}}) {}

    ksim::FtInterface& master() { return emulator.boards()[0]->interface_a(); }
    void open_master() {
        ASSERT_EQ(master().open(session), ksim::kFtOk);
        ASSERT_EQ(master().set_bit_mode(session, 0xFF, ksim::kModeSyncFifo), ksim::kFtOk);
        ASSERT_EQ(master().set_timeouts(session, 20, 20), ksim::kFtOk);
    }
    void send(const Bytes& bytes) {
        uint32_t accepted = 0;
        ASSERT_EQ(master().write(session, bytes, accepted), ksim::kFtOk);
        ASSERT_EQ(accepted, bytes.size());
    }
    static std::vector<std::string> split(const std::string& text, char by) {
        std::vector<std::string> parts;
        std::istringstream in(text);
        for (std::string part; std::getline(in, part, by);) parts.push_back(part);
        return parts;
    }
    // The line of `tdc-pll <board>` that starts with `key`.
    std::string pll(const char* board, const std::string& key) {
        for (const std::string& line : split(ok(std::string("tdc-pll ") + board), '\n')) {
            if (line.starts_with(key + " ")) return line;
        }
        return "";
    }
    // Waits (in real time) for the slave to see the master's clock: it locks 50 us after it is
    // enabled.
    std::string slave_clock_after_lock() {
        for (int i = 0; i < 200 && pll("1", "external-clock") != "external-clock alive"; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return pll("1", "external-clock") + " / " + pll("1", "external-mhz");
    }

    uint64_t session = 0;
};

TEST_F(SimCableControlTest, CableShowsWhatItConnectsAndWhetherItIsPlugged) {
    const std::string line = "KX0001 KX0002 jitter-ps 0 0 window-ns 5 5 rate 100000";
    EXPECT_EQ(ok("cable"), "1:2 plugged " + line);
    EXPECT_EQ(ok("unplug-cable KX0002"), "ok");
    EXPECT_EQ(ok("cable"), "1:2 unplugged " + line);
    EXPECT_EQ(ok("plug-cable 0"), "ok");
    EXPECT_EQ(ok("cable"), "1:2 plugged " + line);
}

TEST_F(SimCableControlTest, MastersClockMonitorReachesTheSlaveWhilePlugged) {
    open_master();
    EXPECT_EQ(pll("1", "external-clock"), "external-clock dead");
    // The PLL at power-on (60 MHz), enabled, with its clock monitor on.
    send({0x50, 1, 14, 0x06});
    EXPECT_EQ(slave_clock_after_lock(), "external-clock alive / external-mhz 15.000000");
    EXPECT_EQ(pll("0", "clock-monitor"), "clock-monitor on");
    EXPECT_EQ(ok("unplug-cable 1"), "ok");
    EXPECT_EQ(pll("1", "external-clock"), "external-clock dead");
    // An unplugged board's external input takes the fault's clock.
    EXPECT_EQ(ok("ext-clock 1 alive"), "ok");
    EXPECT_EQ(pll("1", "external-mhz"), "external-mhz 60.000000");
    EXPECT_EQ(ok("plug-cable 1"), "ok");
    EXPECT_EQ(pll("1", "external-mhz"), "external-mhz 15.000000");
}

TEST_F(SimCableControlTest, HitsTellTheSharedPulsesBySourceSlot) {
    open_master();
    // 60 MHz with the trigger filter (shared pulses only), channel 0 on, DAQ on.
    send({0x50, 5, 14, 0x12, 15, 0x01, 11, 0, 10, 0, 9, 255, 0x30, 10});
    std::vector<std::string> lines;
    for (int i = 0; i < 200 && lines.size() < 3; ++i) {
        Bytes data;
        ASSERT_EQ(master().read(session, 4096, data, nullptr), ksim::kFtOk);
        lines = split(ok("tdc-hits 0 3"), '\n');
    }
    ASSERT_EQ(lines.size(), 3u);
    for (const std::string& line : lines) {
        const std::vector<std::string> fields = split(line, '\t');
        ASSERT_EQ(fields.size(), 7u) << line;
        EXPECT_TRUE(std::regex_match(fields[4], std::regex("shared:\\d+"))) << fields[4];
        // Pulses of 10 us slots, after the epoch.
        const double slot = std::stod(fields[4].substr(7));
        EXPECT_GE(std::stod(fields[5]), slot * 1e7);
        EXPECT_LT(std::stod(fields[5]), (slot + 1) * 1e7);
        EXPECT_EQ(fields[6], "0.000");
    }
}

TEST_F(SimCableControlTest, CableCommandsRefuseBoardsWithoutOne) {
    const std::pair<const char*, const char*> refusals[] = {
        {"unplug-cable 2", "board '2' is on no cable"},
        {"plug-cable KX0003", "board 'KX0003' is on no cable"},
        {"plug-cable 9", "no board '9' (give an index from 0 or a serial)"},
        {"unplug-cable", "usage: unplug-cable <board>"},
        {"cable 1", "usage: cable"},
        {"ext-clock 1 alive",
         "board '1' takes its external clock from the cable 1:2 (unplug-cable first)"},
    };
    for (const auto& [command, message] : refusals) {
        const ksim::ControlAnswer answer = run(command);
        EXPECT_FALSE(answer.ok) << command;
        EXPECT_EQ(answer.text, message) << command;
    }
    EXPECT_EQ(pll("1", "external-clock"), "external-clock dead");
}

}  // namespace
