// The TDC's raw event word: field packing for several geometries, and how one pulse is
// measured (coarse periods, fine codes, the counter's wrap and the width counter's saturation).
#include "tdc/tdc_hit.h"

#include <gtest/gtest.h>

namespace {

using ksim::TdcFields;
using ksim::TdcLayout;

TdcLayout layout(uint8_t fb, uint8_t cw, uint8_t ct) {
    TdcLayout l;
    l.channels = 4;
    l.fine_bits = fb;
    l.coarse_width_bits = cw;
    l.coarse_time_bits = ct;
    return l;
}

TEST(SimTdcWord, FieldsArePackedFromFineWidthUpToCoarseTime) {
    struct Case {
        TdcLayout layout;
        TdcFields fields;
        uint64_t word;
    };
    const Case cases[] = {
        // 8 fine bits: FW 0x12, CW 0x34, FT 0x56, CT 0x789 from bit 24.
        {layout(8, 8, 26), {0x12, 0x34, 0x56, 0x789}, 0x789'56'34'12},
        // 6 fine bits: FT from bit 14, CT from bit 20.
        {layout(6, 8, 26),
         {0x3F, 0x01, 0x2A, 0x3},
         0x3ull << 20 | 0x2Aull << 14 | 0x01 << 6 | 0x3F},
        // Fields keep their low bits only.
        {layout(4, 4, 8), {0x1F, 0x12, 0xF3, 0x1AB}, 0xAB'3'2'F},
        // 64 bits exactly, and a coarse time that runs past bit 63.
        {layout(8, 15, 33), {1, 2, 3, (1ull << 33) - 1}, ~0ull << 31 | 3ull << 23 | 2ull << 8 | 1},
        {layout(8, 8, 60), {0, 0, 0, ~0ull}, ~0ull << 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int{c.layout.fine_bits} << "/" << int{c.layout.coarse_width_bits} << "/"
                     << int{c.layout.coarse_time_bits});
        const uint64_t word = ksim::pack_tdc_word(c.layout, c.fields);
        EXPECT_EQ(word, c.word) << std::hex << word;
        const TdcFields back = ksim::unpack_tdc_word(c.layout, word);
        EXPECT_EQ(ksim::pack_tdc_word(c.layout, back), word);
    }
}

TEST(SimTdcWord, LayoutComesFromTheCapabilityRegisters) {
    const TdcLayout liberal = TdcLayout::from_profile(*ksim::builtin_profile("default"));
    EXPECT_TRUE(liberal.liberal);
    EXPECT_EQ(liberal.fine_bits, 8);
    EXPECT_EQ(liberal.coarse_width_bits, 8);
    EXPECT_EQ(liberal.coarse_time_bits, 26);
    EXPECT_EQ(liberal.frame_bits(), 50u);
    EXPECT_EQ(liberal.codes(), 256u);
    const TdcLayout conservative =
        TdcLayout::from_profile(*ksim::builtin_profile("tdc_conservative"));
    EXPECT_FALSE(conservative.liberal);
    EXPECT_EQ(conservative.fine_bits, 6);
    EXPECT_EQ(conservative.frame_bits(), 46u);
    EXPECT_EQ(conservative.codes(), 64u);
    EXPECT_EQ(TdcLayout::from_profile(*ksim::builtin_profile("no_tdc")).channels, 0);
}

// 16 equal codes, for pulses whose codes the test can tell from their phase.
struct EvenLine : ksim::FineLine {
    EvenLine() : FineLine(16) {}
    void code_starts(double period, std::vector<double>& starts) const override {
        for (size_t k = 0; k < 16; ++k) starts[k] = period * static_cast<double>(k) / 16;
    }
};

TEST(SimTdcHit, CoarsePeriodsAndPhasesMakeTheFields) {
    EvenLine rise;
    EvenLine fall;
    rise.set_period(1600);
    fall.set_period(1600);
    const ksim::CoarseClock clock{1600, 2000, 50};  // origin 2 µs, edges 50 ps later
    struct Case {
        const char* name;
        uint8_t ct;
        uint8_t cw;
        int64_t slot_ns;
        double offset_ps;
        double width_ps;
        TdcFields fields;
    };
    const Case cases[] = {
        // Rise 3 periods + 450 ps after the origin: code 4; fall 1500 ps later, 350 ps into
        // period 4: code 3.
        {"inside the range", 26, 8, 2000, 3 * 1600 + 500, 1500, {3, 1, 4, 3}},
        {"counter wrapped", 4, 8, 2000, 19 * 1600 + 500, 1500, {3, 1, 4, 3}},
        {"width counter saturated", 26, 2, 2000, 500, 9 * 1600, {4, 3, 4, 0}},
        // 1040 ps before the origin: period -1, 560 ps in.
        {"before the origin", 8, 8, 1999, 10, 100, {6, 0, 5, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TdcLayout l = layout(4, c.cw, c.ct);
        const ksim::TdcHit hit =
            ksim::measure_pulse({c.slot_ns, c.offset_ps, c.width_ps}, clock, rise, fall, l);
        EXPECT_EQ(hit.word, ksim::pack_tdc_word(l, c.fields)) << std::hex << hit.word;
        EXPECT_DOUBLE_EQ(hit.rise_ps,
                         static_cast<double>(c.slot_ns - 2000) * 1000 + c.offset_ps - 50);
        EXPECT_DOUBLE_EQ(hit.width_ps, c.width_ps);
    }
}

}  // namespace
