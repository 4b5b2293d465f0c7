// VelkPLL against the register model of the core with a small PLL behind it: the counter
// registers, the M/N search, the control bits, the clock switch and the reports.
#include "velk/tdc/velk_pll.h"

#include "thrown_by.h"
#include "velk_board_fixture.h"

namespace {

using Bytes = std::vector<BYTE>;
using Lines = std::vector<std::string>;

// Register 14 holds the PLL control bits. The control test shows bit 0 is the clock switch (1
// selects EXT_CLK), bit 1 is the enable and bit 2 is the CLK_MON output.
constexpr BYTE kControl = 14;
// Register 8 is the status register. update() shows bit 0 is internal clock bad, bit 1 external
// clock bad, bit 2 locked and bit 3 active input external; the upper nibble is left alone.
constexpr BYTE kStatus = 8;

// The PLL as the core's status register shows it: the active input follows the switch only
// while both clocks run; the PLL locks when enabled on a running active clock, if it can.
struct PllModel {
    // Member order matters: the brace lists in InitCase and the restore test give them in this
    // order, e.g. {true, false, true, false} is a dead external clock with the PLL still lockable
    // on the internal one.
    bool internal_good = true;
    bool external_good = true;
    bool lockable = true;
    bool active_external = false;

    // Rebuilds only the low nibble of the status register from the model and the enable bit of the
    // control register, keeping bits 4 to 7, such as the TDC's bit 5, as the test left them.
    void update(FakeCore& core) const {
        const BYTE control = core.internal[kControl];
        const bool active_good = active_external ? external_good : internal_good;
        // Lock needs all three: enable bit 1 set, the active input running, and lockable. Clearing
        // any one of them makes the status show unlocked.
        const bool locked = (control & 0x02) != 0 && active_good && lockable;
        core.internal[kStatus] = static_cast<BYTE>(
            (core.internal[kStatus] & 0xF0) | (internal_good ? 0 : 0x01) |
            (external_good ? 0 : 0x02) | (locked ? 0x04 : 0) | (active_external ? 0x08 : 0));
    }
    // Runs after every request the core handles, so the status always reflects the latest control
    // write.
    void handle(FakeCore& core) {
        // When either clock is bad the active input stays where it was, whatever the switch bit
        // says. The "stuck on a dead external clock" case relies on this.
        if (internal_good && external_good) active_external = (core.internal[kControl] & 1) != 0;
        update(core);
    }
};

// One write of the two parameter registers, decoded.
struct Param {
    unsigned param, type, data;
    bool operator==(const Param&) const = default;
};

class VelkPllTest : public VelkBoardTest {
  protected:
    void SetUp() override {
        VelkBoardTest::SetUp();
        // Each request first goes to the core model and then to the PLL model. A control write is
        // therefore visible in the status register by the next read.
        fake().on_write = [this](const Bytes& bytes) {
            core.handle(fake(), bytes);
            pll_model.handle(core);
        };
        // The status register is made consistent with the model before VelkPLL exists, so nothing
        // it reads sees a stale value.
        pll_model.update(core);
        pll = std::make_unique<VelkPLL>(*board);
    }

    // The parameter writes among the requests; every one must be followed by the write-param
    // fast command when `followed` is set.
    std::vector<Param> params(bool followed = true) const {
        std::vector<Param> out;
        for (size_t i = 0; i < core.requests.size(); ++i) {
            const Bytes& r = core.requests[i];
            // A parameter write is one 6-byte request: 0x50, a count of 2, then register 12 with
            // its value and register 13 with its value. Any other request is skipped.
            if (r.size() != 6 || r[0] != 0x50 || r[1] != 2 || r[2] != 12 || r[4] != 13) continue;
            // Register 12 packs param in bits 7-5, counter type in bits 4-1 and data bit 8 in bit
            // 0; register 13 holds data bits 7-0. For example 0xA2, 0x01 decodes to param 5, type
            // 1, data 1.
            out.push_back({unsigned{r[3]} >> 5, (r[3] >> 1) & 0xFu, (r[3] & 1u) << 8 | r[5]});
            if (followed) {
                EXPECT_LT(i + 1, core.requests.size());
                if (i + 1 < core.requests.size()) {
                    // {0x30, 0x01} is the write-param fast command. A parameter write that is not
                    // immediately followed by it fails here.
                    EXPECT_EQ(core.requests[i + 1], (Bytes{0x30, 0x01}));
                }
            }
        }
        return out;
    }

    // The division factor programmed for a counter, from its high, low, bypass and odd writes.
    static unsigned divide_of(const std::vector<Param>& ps, unsigned type) {
        unsigned high = 0, low = 0, bypass = 0;
        for (const Param& p : ps) {
            if (p.type != type) continue;
            if (p.param == 0) high = p.data;
            if (p.param == 1) low = p.data;
            if (p.param == 4) bypass = p.data;
        }
        // A set bypass means divide by 1; otherwise the factor is high + low. For example high 19
        // and low 18 give 37.
        return bypass ? 1 : high + low;
    }

    PllModel pll_model;
    std::unique_ptr<VelkPLL> pll;
};

struct ConfigCase {
    uint8_t counter_param, counter_type;
    uint16_t data_in;
    BYTE reg12, reg13;
};

TEST_F(VelkPllTest, SetConfigPacksParameterTypeAndDataIntoTwoRegisters) {
    const ConfigCase cases[] = {
        {5, 1, 1, 0xA2, 0x01},
        {0, 0, 0x1FF, 0x01, 0xFF},
        {4, 15, 0x100, 0x9F, 0x00},
        {1, 1, 0x2FE, 0x22, 0xFE},  // bits above 8 of data_in are dropped
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << int{c.counter_param} << "/" << int{c.counter_type} << "/" << c.data_in);
        forget_traffic();
        pll->set_config(c.counter_param, c.counter_type, c.data_in);
        // set_config issues a single request that carries both registers, with no fast command
        // after it.
        ASSERT_EQ(core.requests.size(), 1u);
        EXPECT_EQ(core.requests[0], (Bytes{0x50, 0x02, 12, c.reg12, 13, c.reg13}));
        EXPECT_EQ(
            lines_at(el::Level::Debug),
            (Lines{"Configuring TDC PLL:", "  - counter_param: " + std::to_string(c.counter_param),
                   "  - counter_type : " + std::to_string(c.counter_type),
                   "  - data_in      : " + std::to_string(c.data_in),
                   "Writing 2 frames to internal registers"}));
    }
}

struct CounterCase {
    uint8_t type;
    uint16_t divide;
    unsigned high, low, bypass, odd;
};

TEST_F(VelkPllTest, SetCounterWritesHighLowBypassOddEachFollowedByWriteParam) {
    const CounterCase cases[] = {
        {1, 10, 5, 5, 0, 0}, {0, 3, 2, 1, 0, 1},    {0, 1, 0, 0, 1, 0},
        {1, 0, 0, 0, 1, 0},  {1, 37, 19, 18, 0, 1},
    };
    for (const CounterCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << int{c.type} << " divide " << c.divide);
        forget_traffic();
        pll->set_counter(c.type, c.divide);
        // Four parameter writes, each followed by the write-param fast command, make 8 requests.
        EXPECT_EQ(core.requests.size(), 8u);
        EXPECT_EQ(params(), (std::vector<Param>{{0, c.type, c.high},
                                                {1, c.type, c.low},
                                                {4, c.type, c.bypass},
                                                {5, c.type, c.odd}}));
    }
}

struct SynthesisCase {
    double ref, n_limit, target;
    bool external_active;
    unsigned m, n;
    double real;
    const char* warning;  // "" for none
};

TEST_F(VelkPllTest, SetOscFreqFindsTheNearestMOverNAndProgramsBothCounters) {
    const SynthesisCase cases[] = {
        {60, 1.0, 150, false, 5, 2, 150, ""},
        {60, 1.0, 123.4, false, 37, 18, 37 * 60.0 / 18,
         "Unable to sinthesize 123.4MHz. Nearest frequency configured: 123.333MHz (M = 37, N = "
         "18)."},
        {60, 1.0, 200, false, 10, 3, 200, ""},
        {60, 1.0, 400, false, 20, 3, 400, ""},
        // n_limit 10: N at most 3, and N = 1 comes nearest.
        {60, 10.0, 123.4, false, 2, 1, 120,
         "Unable to sinthesize 123.4MHz. Nearest frequency configured: 120MHz (M = 2, N = 1)."},
        // The external reference when the external clock is active; every N hits 150 exactly,
        // and the smallest wins.
        {50, 1.0, 150, true, 3, 1, 150, ""},
    };
    for (const SynthesisCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.target << " MHz from " << c.ref);
        // The model picks the active input, so set_osc_freq_mhz must choose between
        // ext_ref_freq_mhz and int_ref_freq_mhz from the status it reads.
        pll_model.active_external = c.external_active;
        pll_model.update(core);
        forget_traffic();
        (c.external_active ? pll->ext_ref_freq_mhz : pll->int_ref_freq_mhz) = c.ref;
        pll->n_limit_freq_mhz = c.n_limit;

        // The return value is the frequency M/N actually produces, not the requested target.
        EXPECT_DOUBLE_EQ(pll->set_osc_freq_mhz(c.target), c.real);

        const std::vector<Param> ps = params();
        // Eight parameter writes means two counters with four writes each.
        EXPECT_EQ(ps.size(), 8u);
        EXPECT_EQ(divide_of(ps, VelkPLL::counter_m), c.m);
        EXPECT_EQ(divide_of(ps, VelkPLL::counter_n), c.n);
        // M first, then N, then the reconfiguration.
        ASSERT_FALSE(core.requests.empty());
        EXPECT_EQ(core.requests.back(), (Bytes{0x30, 0x02}));
        EXPECT_EQ(ps.front().type, VelkPLL::counter_m);
        EXPECT_EQ(ps.back().type, VelkPLL::counter_n);
        EXPECT_EQ(lines_at(el::Level::Warning),
                  std::string(c.warning).empty() ? Lines{} : Lines{c.warning});
        const Lines debug = lines_at(el::Level::Debug);
        const std::string chosen =
            "M = " + std::to_string(c.m) + ", N = " + std::to_string(c.n) + ", REAL Osc. Freq. = ";
        // rfind(chosen, 0) == 0 matches lines that start with the chosen M and N; the rest of the
        // line, the real frequency, is not checked.
        EXPECT_NE(std::find_if(debug.begin(), debug.end(),
                               [&](const std::string& l) { return l.rfind(chosen, 0) == 0; }),
                  debug.end());
    }
}

TEST_F(VelkPllTest, SetOscFreqReportsTheSearchAtTrace) {
    pll->n_limit_freq_mhz = 1.0;
    pll->set_osc_freq_mhz(200);
    const Lines trace = lines_at(el::Level::Trace);
    ASSERT_FALSE(trace.empty());
    // With the 60 MHz reference and n_limit 1 the search allows N up to 30. 60 / 30 gives the 2
    // MHz step.
    EXPECT_EQ(trace.front(), "Max N = 30, step size = 2 MHz.");
    // n = 1 (error 1/3), n = 2 (1/3 less a rounding error) and n = 3 (error 0) improve.
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "OK!"), 3);
    // 200 / 60 = 3.333, so N = 1 rounds M to 3 and the error is 0.333.
    EXPECT_EQ(trace[1], "n_test = 1, m_test = 3, m_err = 0.333333");
    // One trial line for each N from 1 to the maximum of 30.
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const std::string& l) { return l.rfind("n_test = ", 0) == 0; }),
              30);
    EXPECT_TRUE(
        logs.has(el::Level::Info, "Setting 200 MHz. M/N = 3.33333 (Ref. CLK Freq. = 60 MHz)..."));
}

TEST_F(VelkPllTest, SetOscFreqWithoutAUsableReferenceLogsFatalAndLeavesThePllAlone) {
    struct Case {
        double ref, n_limit;
    };
    // Every reference here lies below twice its n_limit (0 and 1.9 against 2, 19 against 20). The
    // last case shows a large reference is refused when n_limit is larger too.
    for (Case c : {Case{0, 1.0}, Case{1.9, 1.0}, Case{19, 10.0}}) {
        SCOPED_TRACE(testing::Message() << "ref " << c.ref << " n_limit " << c.n_limit);
        forget_traffic();
        pll->int_ref_freq_mhz = c.ref;
        pll->n_limit_freq_mhz = c.n_limit;
        // The failure is logged and 0.0 returned; nothing is thrown, unlike the unreachable
        // targets below.
        EXPECT_EQ(pll->set_osc_freq_mhz(150), 0.0);
        EXPECT_EQ(lines_at(el::Level::Fatal),
                  Lines{"Unable to configure PLL internal oscillator frequency. Reference clock "
                        "frequency not set."});
        // Only the status read that found the reference.
        EXPECT_EQ(core.requests, (std::vector<Bytes>{{0x80, 0x01, kStatus}}));
    }
}

TEST_F(VelkPllTest, SetOscFreqRefusesTargetsTheCountersCannotReach) {
    pll->n_limit_freq_mhz = 1.0;
    const struct {
        double target;
        const char* message;
    } cases[] = {
        {0, "Cannot synthesize 0 MHz: the PLL output frequency must be a positive number"},
        {-5, "Cannot synthesize -5 MHz: the PLL output frequency must be a positive number"},
        {1e6,
         "Cannot synthesize 1e+06 MHz from a 60 MHz reference: M = 50000 is beyond the PLL's "
         "counters (1 to 1022)"},
        {0.5,
         "Cannot synthesize 0.5 MHz from a 60 MHz reference: M = 0 is beyond the PLL's counters "
         "(1 to 1022)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        forget_traffic();
        EXPECT_EQ(thrown_by([&] { pll->set_osc_freq_mhz(c.target); }), c.message);
        // Each refusal happens after the status read and before any counter write.
        EXPECT_EQ(core.requests, (std::vector<Bytes>{{0x80, 0x01, kStatus}}));
    }
}

TEST_F(VelkPllTest, ControlBitsChangeOnlyTheirOwnBitOfRegister14) {
    struct Case {
        const char* name;
        std::function<void()> action;
        BYTE before, after;
        const char* message;
    };
    // Set actions start from 0x78 and clear actions from 0x7F, so each case both changes its own
    // bit and leaves the neighbouring set and clear bits untouched.
    const Case cases[] = {
        {"enable", [&] { pll->enable(1); }, 0x78, 0x7A, "Enabling PLL..."},
        {"disable", [&] { pll->enable(0); }, 0x7F, 0x7D, "Disabling PLL..."},
        {"monitor on", [&] { pll->enable_clk_mon(true); }, 0x78, 0x7C,
         "Enabling PLL monitor clock output (CLK_MON)..."},
        {"monitor off", [&] { pll->enable_clk_mon(false); }, 0x7F, 0x7B,
         "Disabling PLL monitor clock output (CLK_MON)..."},
        {"external", [&] { pll->set_clkswitch(1); }, 0x78, 0x79,
         "Setting TDC PLL input clock switch to EXT_CLK (1)"},
        {"internal", [&] { pll->set_clkswitch(0); }, 0x7F, 0x7E,
         "Setting TDC PLL input clock switch to INT_CLK (0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core.internal[kControl] = c.before;
        forget_traffic();
        c.action();
        EXPECT_EQ(core.internal[kControl], c.after);
        // Every control change is a read-modify-write: a one-register read of 14, then a
        // one-register write of the new value.
        EXPECT_EQ(core.requests,
                  (std::vector<Bytes>{{0x80, 0x01, kControl}, {0x50, 0x01, kControl, c.after}}));
        const Lines debug = lines_at(el::Level::Debug);
        ASSERT_FALSE(debug.empty());
        EXPECT_EQ(debug.front(), c.message);
    }
    // Only the switch pauses, 10 ms each time.
    EXPECT_EQ(count_sleeps(10), 1);
    // The last action set the switch to INT_CLK, and clk_switch records that choice.
    EXPECT_EQ(pll->clk_switch, false);
}

TEST_F(VelkPllTest, GetStatusReadsTheStatusRegisterOnce) {
    // 0x2D sets bits 0, 2, 3 and 5: internal clock bad, locked and active external; bit 5 is not
    // read.
    core.internal[kStatus] = 0x2D;  // bit 5 is the TDC's and is ignored
    pll_model.internal_good = false;
    // Starting at 9 means any output that get_status failed to write would show up as 9.
    uint8_t active = 9, locked = 9;
    uint8_t bad[2] = {9, 9};
    forget_traffic();
    pll->get_status(active, locked, bad);
    EXPECT_EQ(core.requests, (std::vector<Bytes>{{0x80, 0x01, kStatus}}));
    EXPECT_EQ(active, 1);
    EXPECT_EQ(locked, 1);
    EXPECT_EQ(bad[0], 1);
    EXPECT_EQ(bad[1], 0);
    EXPECT_EQ(lines_at(el::Level::Debug),
              (Lines{"Reading 1 frames to internal registers",
                     "TDC PLL status bits:", "  - active_clk: EXT_CLK (1)", "  - locked    : 1",
                     "  - clk_bad[0]: 1", "  - clk_bad[1]: 0"}));
}

TEST_F(VelkPllTest, PhaseStepsReconfigureThenStepOneWayOrTheOther) {
    struct Case {
        int steps;
        BYTE code;
        size_t count;
    };
    // Positive steps send fast command 3 once per step and negative ones send 4 once per step.
    // Zero sends only the reconfiguration that always comes first.
    for (Case c : {Case{3, 3, 3}, Case{-2, 4, 2}, Case{0, 3, 0}}) {
        SCOPED_TRACE(c.steps);
        forget_traffic();
        pll->set_phase_steps(c.steps);
        std::vector<Bytes> expected{{0x30, 0x02}};
        // The expected traffic is the 0x30 0x02 reconfiguration followed by count copies of the
        // stepping command.
        expected.insert(expected.end(), c.count, Bytes{0x30, c.code});
        EXPECT_EQ(core.requests, expected);
        EXPECT_EQ(lines_at(el::Level::Debug).front(),
                  "Setting phase delay: " + std::to_string(c.steps) + " taps...");
    }
}

// The report lines of initialize for one situation.
struct InitCase {
    const char* name;
    uint8_t requested;
    PllModel model;
    Lines info;
    Lines fatal;
    // Initialize retries until the clock switch takes effect. Each try costs one 100 ms pause and
    // two 10 ms pauses; a switch that never takes gives up after 10.
    int tries;  // toggles of the switch
};

const Lines kExternalChecklist = {
    " - External clock is not running (Clock Bad flag). Check the following:",
    "   1) The CRT UTP cable is connected and not damaged. Check the connector as well.",
    "      - DO NOT USE A COMMERCIAL UTP CABLE!!!! CRT CABLE HAS AN SPECIAL PIN CONNECTIVITY MAP.",
    "   2) Master board TDC acquisition command is running and waiting for the Slave board."};
const Lines kLockChecklist = {
    "The TDC PLL is not locked. Possible causes:",
    " - Clock Switch mismatch problem.",
    " - The clock is poor. Check cables and power off/on if problem persists.",
    "Slave boards can only switch from Internal to External clock if external clock is active.",
    "Check:",
    " 1) The CRT UTP cable is connected and not damaged.",
    " 2) Master board TDC acquisition command is running and waiting for the Slave board."};

// Concatenates the line groups in the order given, so an expected report can be built from the
// shared pieces.
Lines joined(std::initializer_list<Lines> parts) {
    Lines out;
    for (const Lines& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(VelkPllTest, InitializeReportsTheSettingsAndFailsWhenThePllIsNotUsable) {
    const Lines head = {"Setting TDC PLL configuration...", "TDC PLL Settings / Status:"};
    const Lines tail = {" - CLK_REF Frequency : 59.5 MHz", " - Clock Monitoring  : Yes"};
    const std::string problems = "TDC PLL configuration problems where found while configuring.";
    const Lines mismatch = {"PLL Clock Switch / Active Clock mismatch reasons:",
                            " - Clock switch only changes when both Internal and External clocks "
                            "are running."};
    const std::string slave_hint =
        " - If the board is in Slave mode (CRT), check that Master board is running before "
        "launching the command.";
    // Each expected report is split into two lists: lines that read as fine go to Info and lines
    // that report a problem go to Fatal, keeping their original relative order inside each list.
    const InitCase cases[] = {
        {"internal, good and locked",
         0,
         {},
         joined({head,
                 {" - CLK_REF Switch    : Internal", " - Internal Status   : Good",
                  " - CLK_REF Active    : Internal", " - CLK_REF Status    : Good",
                  " - PLL Locked        : Yes"},
                 tail,
                 {"TDC PLL Ready."}}),
         {},
         1},
        {"external, good and locked",
         1,
         {},
         joined({head,
                 {" - CLK_REF Switch    : External", " - External Status   : Good",
                  " - CLK_REF Active    : External", " - CLK_REF Status    : Good",
                  " - PLL Locked        : Yes"},
                 tail,
                 {"TDC PLL Ready."}}),
         {},
         1},
        {"external requested, no external clock, still locked on the internal one",
         1,
         {true, false, true, false},
         joined({head,
                 {" - CLK_REF Switch    : External", " - CLK_REF Status    : Good",
                  " - PLL Locked        : Yes"},
                 tail}),
         joined({{" - External Status   : Bad", " - CLK_REF Active    : Internal", problems},
                 mismatch,
                 kExternalChecklist,
                 {slave_hint}}),
         10},
        {"external requested, no external clock, not locked",
         1,
         {true, false, false, false},
         joined({head, {" - CLK_REF Switch    : External", " - CLK_REF Status    : Good"}, tail}),
         joined({{" - External Status   : Bad", " - CLK_REF Active    : Internal",
                  " - PLL Locked        : No", problems},
                 mismatch,
                 kExternalChecklist,
                 {slave_hint},
                 kLockChecklist}),
         10},
        {"internal, not locked",
         0,
         {true, true, false, false},
         joined({head,
                 {" - CLK_REF Switch    : Internal", " - Internal Status   : Good",
                  " - CLK_REF Active    : Internal", " - CLK_REF Status    : Good"},
                 tail}),
         joined({{" - PLL Locked        : No", problems}, kLockChecklist}),
         1},
        {"internal requested, stuck on a dead external clock",
         0,
         {true, false, false, true},
         joined({head, {" - CLK_REF Switch    : Internal", " - Internal Status   : Good"}, tail}),
         joined({{" - CLK_REF Active    : External", " - CLK_REF Status    : Bad",
                  " - PLL Locked        : No", problems},
                 mismatch,
                 kExternalChecklist,
                 {slave_hint},
                 kLockChecklist}),
         10},
    };
    for (const InitCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting each case from control 0 with the model's status means no switch or enable bit
        // is carried over from the previous case.
        pll_model = c.model;
        core.internal[kControl] = 0;
        pll_model.update(core);
        // n_limit_freq_mhz is set to 10 before each run so the check below shows that initialize
        // puts it back to 1.0.
        pll->n_limit_freq_mhz = 10.0;
        forget_traffic();

        const std::string failure = thrown_by([&] { pll->initialize(c.requested, true, 59.5); });

        // Any Fatal line ends initialize with "Aborting..."; a clean report throws nothing.
        EXPECT_EQ(failure, c.fatal.empty() ? "" : "Aborting...");
        EXPECT_EQ(lines_at(el::Level::Info), c.info);
        EXPECT_EQ(lines_at(el::Level::Fatal), c.fatal);
        EXPECT_EQ(pll->n_limit_freq_mhz, 1.0);
        // Enabled, monitor on, switch left on the requested clock.
        EXPECT_EQ(core.internal[kControl], 0x06 | c.requested);
        EXPECT_EQ(count_sleeps(100), c.tries);
        EXPECT_EQ(count_sleeps(10), 2 * c.tries);
    }
}

TEST_F(VelkPllTest, RestoreWarnsWhenTheBoardStaysOnTheExternalClock) {
    const Lines warnings = {
        "Slave board could not switch to Internal Clock! Master board PLL clock might be already "
        "off.",
        "This is not critical for the current test (neither further tests with the same board "
        "connectivity) but it might cause problems if you plan to use this board as Master or you "
        "want to perform a standalone test.",
        "To fix this issue:", " - Make sure that the acquisition stops later on the Master board.",
        " - Power cycle this board."};
    struct Case {
        const char* name;
        bool master_clock_running;
        Lines warnings;
    };
    for (const Case& c :
         {Case{"master still running", true, {}}, Case{"master already off", false, warnings}}) {
        SCOPED_TRACE(c.name);
        // The board starts active on the external clock, with the internal clock running and the
        // external one running only while the master is.
        pll_model = {true, c.master_clock_running, true, true};
        core.internal[kControl] = 0x03;
        pll_model.update(core);
        forget_traffic();
        pll->restore();
        EXPECT_EQ(lines_at(el::Level::Warning), c.warnings);
        // restore always leaves the switch bit on internal. The warning depends only on whether
        // the active input could follow, which the model allows only while both clocks run.
        EXPECT_EQ(core.internal[kControl] & 1, 0);
    }
}

}  // namespace
