// The ASIC board model: identity and compatibility mux, the FSM bit kept across the object's
// life, the FPGA-side register operations, the duty-cycle meter and the ASIC parameter map.
#include "kestrelix/kestrelix_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>

#include "kestrelix_fake_asic.h"
#include "thrown_by.h"
#include "velk/util/sleep.h"

namespace {

class KestrelixBoardTest : public SpiBoardTest {
  protected:
    // The old board object is destroyed first, so its destructor finishes with the registers
    // before the next board is opened. The SPI route is set up before construction because the
    // constructor already uses the registers.
    void make(const std::string& board_id = "B-KSX-T-002-01") {
        kboard.reset();
        open_board(board_id);
        route_spi();
        kboard = std::make_unique<KestrelixBoard>(board.get());
    }
    // The board object goes before the base teardown, while what it points to still exists.
    void TearDown() override {
        kboard.reset();
        SpiBoardTest::TearDown();
    }
    // Gives a writable reference into the fake core's register file, so tests can preset and
    // inspect registers directly.
    uint16_t& user(uint8_t addr) { return core.user[addr]; }

    std::unique_ptr<KestrelixBoard> kboard;
};

TEST_F(KestrelixBoardTest, BoardNumberAndRevisionChooseTheCompatibilityMux) {
    struct Case {
        std::string board_id;
        uint8_t compat_mux;
        bool warns;
    };
    // Board number 002 selects mux 1, and 001 and 003 select 0. A wrong project name only warns;
    // the number still decides the mux.
    for (const Case& c : {Case{"B-KSX-T-001-01", 0, false}, Case{"B-KSX-T-002-01", 1, false},
                          Case{"B-KSX-T-003-01", 0, false}, Case{"B-ABC-T-002-01", 1, true}}) {
        core.user = {};
        // Bits 10-11 start as 3, so the check below shows that the constructor wrote the mux into
        // them.
        user(KSTX_REG_MISC) = 0x0C00;
        logs.clear();
        make(c.board_id);
        EXPECT_EQ(kboard->get_compat_mux(), c.compat_mux) << c.board_id;
        EXPECT_EQ((user(KSTX_REG_MISC) >> 10) & 3, c.compat_mux) << c.board_id;
        EXPECT_EQ(logs.has(el::Level::Warning, "Board project name is 'ABC' (and should be 'KSX')"),
                  c.warns)
            << c.board_id;
    }
}

// The FSM bit is set before construction, cleared by the constructor and set again by the
// destructor.
TEST_F(KestrelixBoardTest, FsmBitIsSwitchedOffWhileTheObjectLivesAndRestoredAfter) {
    user(KSTX_REG_MISC) = 0x0100;
    make();
    EXPECT_EQ(user(KSTX_REG_MISC) & 0x0100, 0);
    kboard.reset();
    EXPECT_EQ(user(KSTX_REG_MISC) & 0x0100, 0x0100);
}

TEST_F(KestrelixBoardTest, MiscOperationsChangeOnlyTheirOwnBits) {
    make();
    struct Case {
        const char* what;
        uint16_t before;
        std::function<void(KestrelixBoard&)> operation;
        uint16_t after;
    };
    // Starting from all ones or all zeros shows both the setting and the clearing of the
    // operation's bits. For example, set_compat_mux(6) on 0 gives 0x0800: only two bits are kept,
    // so 6 leaves 2 in bits 10-11. vose_mux_sel(1, 5) gives 0x0015: bit 4 plus 5 in the low
    // nibble.
    const Case cases[] = {
        {"trigger_sel(true, 2)", 0xFFFF, [](KestrelixBoard& k) { k.trigger_sel(true, 2); }, 0xFFBF},
        {"trigger_sel(false, 3)", 0x0000, [](KestrelixBoard& k) { k.trigger_sel(false, 3); },
         0x00C0},
        {"vose_mux_sel(1, 5)", 0x0000, [](KestrelixBoard& k) { k.vose_mux_sel(1, 5); }, 0x0015},
        {"vose_mux_sel(0, 15)", 0xFFFF, [](KestrelixBoard& k) { k.vose_mux_sel(0, 15); }, 0xFFEF},
        {"vose_mux_sel_aux(0xA)", 0x0123, [](KestrelixBoard& k) { k.vose_mux_sel_aux(0xA); },
         0xA123},
        {"set_compat_mux(1)", 0xFFFF, [](KestrelixBoard& k) { k.set_compat_mux(1); }, 0xF7FF},
        {"set_compat_mux(6)", 0x0000, [](KestrelixBoard& k) { k.set_compat_mux(6); }, 0x0800},
        {"enable_trigger_mon(false)", 0xFFFF,
         [](KestrelixBoard& k) { k.enable_trigger_mon(false); }, 0xFDFF},
        {"enable_trigger_mon(true)", 0x0000, [](KestrelixBoard& k) { k.enable_trigger_mon(true); },
         0x0200},
        {"enable_fpga_fsm(true)", 0x0000, [](KestrelixBoard& k) { k.enable_fpga_fsm(true); },
         0x0100},
    };
    for (const Case& c : cases) {
        user(KSTX_REG_MISC) = c.before;
        // Clears the request log so that each case counts only its own requests.
        forget_traffic();
        c.operation(*kboard);
        EXPECT_EQ(user(KSTX_REG_MISC), c.after) << c.what;
        // One read and one write of the register.
        EXPECT_EQ(core.requests.size(), 2u) << c.what;
    }
    EXPECT_TRUE(logs.has(el::Level::Debug, "FPGA: REG[KSTX_REG_MISC=3] = 0x100"));
}

TEST_F(KestrelixBoardTest, InjectionMaskIsClearedAndRestored) {
    make();
    user(KSTX_REG_INJECTION) = 0x0005;
    // Returns the previous mask, 5, so a caller can restore it with set_injection_reg.
    EXPECT_EQ(kboard->clear_all_injection_pulse(), 5u);
    EXPECT_EQ(user(KSTX_REG_INJECTION), 0);
    kboard->set_injection_reg(5);
    EXPECT_EQ(user(KSTX_REG_INJECTION), 5);
    kboard->set_injection_channels({0, 15, 3});
    // Channels 0, 3 and 15 set bits 0, 3 and 15: 0x8009.
    EXPECT_EQ(user(KSTX_REG_INJECTION), 0x8009);
    user(KSTX_REG_MUX4TO1) = 0xAB00;
    kboard->set_mux4x_4to1(0, 1, 2, 3);
    // Four 2-bit selects fill the low byte, 0 | 1<<2 | 2<<4 | 3<<6 = 0xE4, and the high byte 0xAB
    // is kept.
    EXPECT_EQ(user(KSTX_REG_MUX4TO1), 0xABE4);
}

TEST_F(KestrelixBoardTest, TriggerDelayIsRoundedToWholeCycles) {
    make();
    // These pairs match rounding ns × 0.3 to the nearest cycle: 1.6 gives 0.48 → 0, 1.7 gives 0.51
    // → 1, 3.3 gives 0.99 → 1.
    for (const auto& [ns, cycles] : {std::pair{100.0, 30}, {1.6, 0}, {1.7, 1}, {3.3, 1}}) {
        kboard->set_trigger_delay_ns(ns);
        EXPECT_EQ(user(KSTX_REG_TRG_DELAY), cycles) << ns;
    }
}

TEST_F(KestrelixBoardTest, DutyCycleWindowIsWholeMultiplesOf256Cycles) {
    make();
    // The register holds the window in units of 256 cycles: 390 × 256 = 99840 is returned. A 2 µs
    // window falls below one unit and becomes 0.
    EXPECT_EQ(kboard->set_duty_cycle_window_us(1000), 99840u);
    EXPECT_EQ(user(KSTX_REG_DCYCLE_WINDOW), 390);
    EXPECT_EQ(kboard->set_duty_cycle_window_us(2), 0u);
    EXPECT_EQ(user(KSTX_REG_DCYCLE_WINDOW), 0);
}

TEST_F(KestrelixBoardTest, DutyCycleIsTheCounterOverTheWindow) {
    make();
    kboard->set_duty_cycle_window_us(1000);
    // The counter is 0xC300 = 49920, half of the 99840-cycle window. Bit 15 of MEAS_H is set as in
    // the completed-measurement tests.
    user(KSTX_REG_DCYCLE_MEAS_L) = 0xC300;
    user(KSTX_REG_DCYCLE_MEAS_H) = 0x8000;
    EXPECT_DOUBLE_EQ(kboard->get_duty_cycle(), 0.5);
    user(KSTX_REG_DCYCLE_MEAS_L) = 0x8600;
    user(KSTX_REG_DCYCLE_MEAS_H) = 0x8001;  // bits 16-23 of the counter in the low byte
    // 0x10000 + 0x8600 = 99840, the whole window.
    EXPECT_DOUBLE_EQ(kboard->get_duty_cycle(), 99840.0 / 99840.0);
}

TEST_F(KestrelixBoardTest, MeasurementStartsWithFastCommandTwoAndPollsUntilDone) {
    make();
    // A 10 ms window becomes 3906 units, or 999936 cycles.
    kboard->set_duty_cycle_window_us(10000);
    user(KSTX_REG_DCYCLE_MEAS_L) = 0x4E00;
    user(KSTX_REG_DCYCLE_MEAS_H) = 0x8000;
    forget_traffic();
    EXPECT_DOUBLE_EQ(kboard->measure_duty_cycle(), 0x4E00 / 999936.0);
    ASSERT_FALSE(core.requests.empty());
    // The first request must carry the bytes 0x40, 0x02, before any poll.
    EXPECT_EQ(core.requests.front(), (std::vector<BYTE>{0x40, 0x02}));
    EXPECT_EQ(sleeps(), (std::vector<unsigned>{5}));  // half the 10 ms window
    // A completed measurement costs the fast command and one read of both count registers.
    EXPECT_EQ(core.requests.size(), 2u);
}

TEST_F(KestrelixBoardTest, MeasurementThatNeverCompletesFailsAfterItsBound) {
    make();
    kboard->set_duty_cycle_window_us(10000);  // 10 windows + 1 s = 1.1 s of 5 ms polls
    user(KSTX_REG_DCYCLE_MEAS_H) = 0;
    forget_traffic();
    try {
        kboard->measure_duty_cycle();
        FAIL() << "no error";
    } catch (const std::string& error) {
        EXPECT_EQ(error, "Duty-cycle measurement did not complete within 1100 ms");
    }
    // 221 pauses of 5 ms are expected, one more than 1100 / 5.
    EXPECT_EQ(count_sleeps(5), 221);
}

TEST_F(KestrelixBoardTest, CounterAndItsWindowFlag) {
    make();
    user(KSTX_REG_COUNTER) = 1234;
    // 0x4000 marks the counter ready; without 0x8000 the duty cycle is not done.
    user(KSTX_REG_DCYCLE_MEAS_H) = 0x4000;
    EXPECT_TRUE(kboard->counter_ready());
    EXPECT_FALSE(kboard->duty_cycle_done());
    // Returns at once because the flag is already set.
    kboard->wait_counter_ready();
    EXPECT_EQ(kboard->read_counter(), 1234u);
}

TEST_F(KestrelixBoardTest, CounterWaitPollsEveryMillisecondUntilTheWindowCompletes) {
    make();
    user(KSTX_REG_DCYCLE_MEAS_H) = 0;
    int pauses = 0;
    // Replaces the scope's recording hook for this test. The third pause raises the ready flag, so
    // the wait ends after three 1 ms pauses.
    velk::set_sleep_hook([&](unsigned ms) {
        EXPECT_EQ(ms, 1u);
        if (++pauses == 3) user(KSTX_REG_DCYCLE_MEAS_H) = 0x4000;
    });
    kboard->wait_counter_ready();
    EXPECT_EQ(pauses, 3);
}

TEST_F(KestrelixBoardTest, CounterWaitGivesUpAfterTenWindowsAndASecond) {
    make();
    user(KSTX_REG_DCYCLE_MEAS_H) = 0x8000;  // a finished duty-cycle measurement is not a count
    forget_traffic();
    EXPECT_EQ(thrown_by([&] { kboard->wait_counter_ready(); }),
              "Counter window did not complete within 1104 ms");
    EXPECT_EQ(sleeps(), std::vector<unsigned>(1104, 1));
    // One look at the register before the first pause and after each.
    EXPECT_EQ(core.requests.size(), 1105u);
}

// 153 entries plus the three-line section header before !EHLT give 156 lines.
TEST_F(KestrelixBoardTest, ParameterMapHas153EntriesInDefinitionOrder) {
    make();
    VelkParams& params = kboard->get_params();
    const std::string text = params.to_string();
    const std::vector<std::string> lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }();
    ASSERT_EQ(lines.size(), 156u);
    EXPECT_EQ(lines[0], "Vanode[0] = 0x0");
    EXPECT_EQ(lines[16], "IthCh[0] = 0x0");
    EXPECT_EQ(lines[48], "ITRGthCh[0] = 0x0");
    const auto ehlt = std::find(lines.begin(), lines.end(), "!EHLT = 0x0");
    ASSERT_NE(ehlt, lines.end());
    EXPECT_EQ(*(ehlt - 3), "#");
    EXPECT_EQ(*(ehlt - 2), "# IO Configuration Registers:");
    EXPECT_EQ(*(ehlt - 1), "# ");
    EXPECT_EQ(lines.back(), "AsicVersion = 0x0");
    // ResPZ is listed once, and its parts are not. They remain readable: 45 = 2 × 16 + 13 gives
    // MSB 2 and LSB 13.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ResPZ = 0x0"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "ResPZ_MSB = 0x0"), 0);
    EXPECT_EQ(params.bank_values().size(), 39u);

    // ITRGthCh[3] = 63 fills bits 4-9 (0x03F0), and ITRGthCh[2] = 63 adds bits 10-15, giving
    // 0xFFF0.
    params.set_value("ITRGthCh[3]", 63);
    EXPECT_EQ(params.bank_values().at(0x11), 0x03F0u);
    params.set_value("ITRGthCh[2]", 63);
    EXPECT_EQ(params.bank_values().at(0x11), 0xFFF0u);
    params.set_value("ResPZ", 45);
    EXPECT_EQ(params.get_value("ResPZ_MSB"), 2);
    EXPECT_EQ(params.get_value("ResPZ_LSB"), 13);
    params.set_value("Vanode[5]", 511);
    params.set_value("IthCh[5]", 1);
    params.set_value("!OE[5]", 1);
    // Vanode[5] = 511 fills the top nine bits (0xFF80), and IthCh[5] and !OE[5] add the low two
    // set bits.
    EXPECT_EQ(params.bank_values().at(5), 0xFF83u);
    params.set_value("TimeOutEn[9]", 1);
    // TimeOutEn[9] sets bit 9 of bank 0x25.
    EXPECT_EQ(params.bank_values().at(0x25), 0x0200u);
}

TEST_F(KestrelixBoardTest, DumpSkipsTheVersionBank) {
    make();
    asic.transfers.clear();
    kboard->get_params().dump_to_spi();
    ASSERT_EQ(asic.transfers.size(), 2u);
    // 39 banks minus the version bank leaves 38, the size of each of the two transfers.
    EXPECT_EQ(asic.transfers[0].size(), 38u);
    EXPECT_EQ(asic.transfers[1].size(), 38u);
}

}  // namespace
