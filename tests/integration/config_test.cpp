// config against kstx-sim: each option reaches its ASIC bank or FPGA register, validation fails
// before any request, a configuration file changes exactly what it says, the Enter prompt and
// the kept clock, and the file watch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

// Reads the whole file into a string; a file that cannot be opened gives an empty string, because
// the iterator starts at end of stream.
std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Parses a decimal ctl reply; std::stoul stops at the trailing newline, and text with no leading
// digits throws, which fails the test.
unsigned number(const std::string& text) { return static_cast<unsigned>(std::stoul(text)); }

// Cuts width bits out from offset; for example 0x1F80 with offset 7 and width 9 gives (0x1F80 >>
// 7) & 0x1FF = 63. Widths here are at most 16, so 1u << width stays defined.
unsigned field(unsigned value, unsigned offset, unsigned width) {
    return (value >> offset) & ((1u << width) - 1);
}

// Where an option's effect shows: `width` bits from `offset` of an ASIC bank or a user register.
struct Check {
    // True reads an FPGA user register of board 0; false reads an ASIC bank of board 0.
    bool user_register;
    unsigned addr;
    unsigned offset;
    unsigned width;
    unsigned expected;
};

// A check on an ASIC bank of board 0.
Check bank(unsigned addr, unsigned offset, unsigned width, unsigned expected) {
    return {false, addr, offset, width, expected};
}
// A check on user register 3, the MISC register in board_state's list.
Check misc(unsigned offset, unsigned width, unsigned expected) {
    return {true, 3, offset, width, expected};
}

// Asks the daemon for the whole register or bank as a decimal number, then keeps only the checked
// field.
unsigned observed(const SimDaemon& sim, const Check& c) {
    const std::string where = c.user_register ? "reg 0 user " : "asic-bank 0 ";
    return field(number(sim.ctl(where + std::to_string(c.addr))), c.offset, c.width);
}

TEST(ConfigTest, EachOptionReachesItsParameterOrRegister) {
    SimDaemon sim;
    struct Case {
        Lines args;
        std::vector<Check> checks;
    };
    // Each option is appended to "config -c", so no Enter prompt waits. -p 45 splits ResPZ 45 =
    // 0b101101 into its top two bits (2) in bank 0x13 and its low four bits (13) in bank 0x14. -M
    // 3 1 puts 0x13 in MISC bits 0-4, channel 3 in the low four bits with bit 4 set. -D 100 gives
    // 30, and 218451 gives 65535 in the test below, both matching 3/10 of the value truncated. The
    // two empty cases follow -O and -S, and seeing defaults again shows that no option carries
    // over to the next run.
    const Case cases[] = {
        {{"--vth_pd", "300"}, {bank(0x1D, 7, 9, 300)}},
        {{"--vth_eos", "100"}, {bank(0x1F, 0, 9, 100)}},
        {{"--vth_soc", "101"}, {bank(0x20, 0, 9, 101)}},
        {{"--vth_eoc", "102"}, {bank(0x21, 0, 9, 102)}},
        {{"--pwidth_rst", "5"}, {bank(0x1E, 8, 4, 5)}},
        {{"--pwidth_armed", "6"}, {bank(0x1E, 4, 4, 6)}},
        {{"--pwidth_shaper", "7"}, {bank(0x1E, 0, 4, 7)}},
        {{"--gain", "3"}, {bank(0x15, 2, 2, 3)}},
        {{"--gain_rl", "2"}, {bank(0x13, 2, 2, 2)}},
        {{"-P", "123"}, {bank(0x19, 7, 9, 123)}},
        {{"-L", "124"}, {bank(0x1A, 7, 9, 124)}},
        {{"-T", "10"}, {bank(0x19, 1, 6, 10)}},
        {{"-R", "11"}, {bank(0x1A, 1, 6, 11)}},
        {{"-U", "12"}, {bank(0x1F, 10, 6, 12)}},
        {{"--trg_sel_asic", "2"}, {bank(0x21, 14, 2, 2)}},
        {{"--calib_sel", "9"}, {bank(0x16, 0, 4, 9), bank(0x17, 1, 1, 1)}},
        {{"-k"}, {bank(0x17, 0, 1, 1), bank(0x17, 1, 1, 0)}},
        {{"-p", "45", "9"}, {bank(0x13, 0, 2, 2), bank(0x14, 0, 4, 13), bank(0x12, 0, 4, 9)}},
        {{"-a", "3", "200", "5", "511"}, {bank(3, 7, 9, 200), bank(5, 7, 9, 511)}},
        {{"-t", "4", "20"}, {bank(4, 1, 6, 20)}},
        {{"-r", "3", "33", "2", "34"}, {bank(0x11, 4, 6, 33), bank(0x11, 10, 6, 34)}},
        {{"-e", "6", "1"}, {bank(0x24, 6, 1, 1), bank(6, 0, 1, 0)}},
        {{"-i", "7", "1"}, {bank(0x25, 7, 1, 1), bank(7, 0, 1, 0), bank(6, 0, 1, 0)}},
        {{"-O"}, {bank(0x23, 11, 1, 0)}},
        {{}, {bank(0x23, 11, 1, 1), bank(0x23, 9, 1, 0), bank(0x21, 14, 2, 1)}},
        {{"-m", "5", "1"}, {bank(0x23, 9, 1, 1), bank(0x23, 8, 1, 1), bank(0x23, 4, 4, 5)}},
        {{"--fsm_mon", "4"}, {bank(0x22, 0, 4, 4), bank(0x22, 4, 1, 0)}},
        {{"-M", "3", "1"}, {misc(0, 5, 0x13), bank(0x22, 4, 1, 1)}},
        {{"-N", "5"}, {misc(12, 4, 5)}},
        {{"--trg_sel_fpga", "3"}, {misc(6, 2, 3), misc(5, 1, 0)}},
        {{"-G", "--trg_sel_fpga", "1"}, {misc(6, 2, 1), misc(5, 1, 1)}},
        {{"--dis_trg_mon"}, {misc(9, 1, 0)}},
        {{}, {misc(9, 1, 1), misc(8, 1, 0), misc(10, 2, 1)}},
        {{"-S"}, {misc(8, 1, 1)}},
        {{"-D", "100"}, {{true, 5, 0, 16, 30}}},
    };
    for (const Case& c : cases) {
        Lines args = {"config", "-c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = sim.kstx(args);
        // ASSERT stops at the first failed run, since later checks would otherwise read registers
        // that run never wrote.
        ASSERT_EQ(r.status, 0) << r.out;
        // The failure names the first option and the address and offset that differ.
        for (const Check& check : c.checks)
            EXPECT_EQ(observed(sim, check), check.expected)
                << (c.args.empty() ? "(no option)" : c.args[0]) << " at " << check.addr << ":"
                << check.offset;
    }
}

TEST(ConfigTest, ValidationErrorsStopBeforeAnyRequest) {
    SimDaemon sim;
    struct Case {
        Lines args;
        std::string message;
    };
    const std::string pz =
        "Select a valid --pz_shaper configuration. Format <ResPZ> (0-63) <CapPZ> (0-15).";
    // Besides range errors, a wrong number of arguments is refused: -p with one or three values,
    // -m with one, -e with three. The last case fails two checks, and only the --vth_pd message
    // may appear.
    const Case cases[] = {
        {{"--auto_reload"}, "What configuration file do you want to load?"},
        {{"-p", "64", "3"}, pz},
        {{"-p", "5"}, pz},
        {{"-p", "1", "2", "3"}, pz},
        {{"-m", "16", "0"},
         "Select a valid --v_mon configuration. Format <ch> (0-15) <shaper=0/peak=1>."},
        {{"-m", "3"},
         "Select a valid --v_mon configuration. Format <ch> (0-15) <shaper=0/peak=1>."},
        {{"-M", "3", "2"},
         "Select a valid --d_mon configuration. Format <ch> (0-15) <outputs=0/FSM=1>."},
        {{"-a", "3"},
         "Wrong v_anode format. Reminder: --v_anode <ch> <value> [ <ch> <value> , ... ]"},
        {{"-t", "16", "5"}, "Wrong channel number (16) in --i_thch option. Channels: 0-15"},
        {{"-r", "1", "64"}, "Wrong --i_trgthch parameter in channel #1 (64). Valid range: 0-63"},
        {{"-i", "2", "3"}, "Wrong --time_oen parameter in channel #2 (3). Valid range: 0-1"},
        {{"-e", "0", "1", "1"},
         "Wrong energy_oen format. Reminder: --energy_oen <ch> <value> [ <ch> <value> , ... ]"},
        {{"-a", "0", "512"}, "Wrong --v_anode parameter in channel #0 (512). Valid range: 0-511"},
        {{"--vth_pd", "600"}, "--vth_pd out of range (600). Range: 0-511"},
        {{"--vth_eoc", "512"}, "--vth_eoc out of range (512). Range: 0-511"},
        {{"--pwidth_shaper", "16"}, "--pwidth_shaper out of range (16). Range: 0-15"},
        {{"--gain_rl", "4"}, "--gain_rl out of range (4). Range: 0-3"},
        {{"--calib_sel", "16"}, "--calib_sel out of range (16). Range: 0-15"},
        {{"--trg_sel_fpga", "65535"}, "--trg_sel_fpga out of range (65535). Range: 0-3"},
        {{"--trg_sel_asic", "4"}, "--trg_sel_asic out of range (4). Range: 0-3"},
        {{"-L", "1000"}, "--vin_lim out of range (1000). Range: 0-511"},
        {{"-U", "64"}, "--i_thcluster out of range (64). Range: 0-63"},
        {{"--fsm_mon", "16"}, "--FPRBSel out of range (16). Range: 0-15"},
        // The first failing check in the documented order wins.
        {{"--i_thcoarse", "64", "--vth_pd", "600"}, "--vth_pd out of range (600). Range: 0-511"},
    };
    // Starts board 0's log afresh, so the empty request list at the end covers only these refused
    // runs.
    sim.ctl("clear-log 0");
    for (const Case& c : cases) {
        Lines args = {"config", "-c"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = sim.kstx(args);
        EXPECT_EQ(r.status, 1) << c.message;
        // Only the fatal-level lines are compared, and each refused run must log exactly its one
        // Exception line.
        EXPECT_EQ(log_messages(r.out, "F"), Lines{"Exception: " + c.message});
    }
    EXPECT_EQ(sim.ctl("requests 0"), "");
}

// Negative, too large and non-finite numbers are refused, quoted as typed, never wrapped into
// the register or taken for "not given"; the largest values that fit still reach the board.
TEST(ConfigTest, NumbersOutOfTheirRegisterAreRefusedAsTyped) {
    SimDaemon sim;
    const std::string pz =
        "Select a valid --pz_shaper configuration. Format <ResPZ> (0-63) <CapPZ> (0-15).";
    // The messages quote the argument as typed ("1e9", "-5", "nan"). 65536 is refused although it
    // would wrap to 0 in a 16-bit field, and 16 is refused although it would wrap to 0 in
    // d_mon_aux's four bits.
    std::vector<Refusal> cases = {
        {{"-N", "16"}, "--d_mon_aux out of range (16). Range: 0-15"},
        {{"-N", "255"}, "--d_mon_aux out of range (255). Range: 0-15"},
        {{"-D", "1e9"}, "--trg_delay out of range (1e9). Range: 0-218451"},
        {{"-D", "218452"}, "--trg_delay out of range (218452). Range: 0-218451"},
        {{"-D", "inf"}, "--trg_delay out of range (inf). Range: 0-218451"},
        {{"-D", "nan"}, "--trg_delay out of range (nan). Range: 0-218451"},
        {{"-D", "-5"}, "--trg_delay out of range (-5). Range: 0-218451"},
        {{"--vth_pd", "-1"}, "--vth_pd out of range (-1). Range: 0-511"},
        {{"-T", "-1"}, "--i_thcoarse out of range (-1). Range: 0-63"},
        {{"--gain", "-2"}, "--gain out of range (-2). Range: 0-3"},
        {{"-T", "65536"}, "--i_thcoarse out of range (65536). Range: 0-63"},
        {{"--fsm_mon", "-3"}, "--FPRBSel out of range (-3). Range: 0-15"},
        {{"-t", "-1", "5"}, "Wrong channel number (-1) in --i_thch option. Channels: 0-15"},
        {{"-a", "-3", "7"}, "Wrong channel number (-3) in --v_anode option. Channels: 0-15"},
        {{"-p", "-1", "3"}, pz},
        {{"-M", "-1"},
         "Select a valid --d_mon configuration. Format <ch> (0-15) <outputs=0/FSM=1>."},
    };
    // Prepends "config -c" in place, so each case lists only the option under test.
    for (Refusal& c : cases) c.args.insert(c.args.begin(), {"config", "-c"});
    expect_refused_before_any_request(sim, cases);

    // The top accepted values still reach the board: 15 fills d_mon_aux's four bits at MISC offset
    // 12, and 218451 fills the 16-bit trigger-delay register with 65535.
    ASSERT_EQ(sim.kstx({"config", "-c", "-N", "15", "-D", "218451"}).status, 0);
    EXPECT_EQ(observed(sim, misc(12, 4, 0)), 15u);
    EXPECT_EQ(number(sim.ctl("reg 0 user 5")), 65535u);
}

TEST(ConfigTest, FileEditChangesExactlyThatBankWithOneTransferPerDirection) {
    SimDaemon sim;
    ASSERT_EQ(sim.kstx({"show_config", "-o", "f.txt"}).status, 0);
    std::string text = read_text(sim.dir().file("f.txt"));
    // Only IthCh[3] changes in the saved file; every other parameter is written back with the
    // value show_config read.
    text = std::regex_replace(text, std::regex("IthCh\\[3\\] = 0x[0-9a-f]+"), "IthCh[3] = 0x1f");
    std::ofstream(sim.dir().file("f.txt")) << text;

    const Lines before = lines_of(sim.ctl("asic-banks 0"));
    sim.ctl("clear-log 0");
    RunResult r = sim.kstx({"config", "-f", "f.txt", "-c"});
    ASSERT_EQ(r.status, 0) << r.out;
    const Lines after = lines_of(sim.ctl("asic-banks 0"));
    // Board 0 has 39 banks; the check reads IthCh[3] from bits 1-6 of bank 3, where -t places a
    // channel's IthCh, and requires every other bank line to be unchanged.
    ASSERT_EQ(after.size(), 39u);
    for (size_t i = 0; i < after.size(); ++i) {
        if (i == 3)
            EXPECT_EQ(field(std::stoul(after[i].substr(5), nullptr, 16), 1, 6), 0x1fu);
        else
            EXPECT_EQ(after[i], before[i]);
    }
    // File phase, then option phase: each reads the chip, writes once and reads back once.
    EXPECT_EQ(lines_of(sim.ctl("asic-transfers 0")),
              (Lines{"read 39", "write 38", "read 38", "read 39", "write 38", "read 38"}));
    // No error-level messages, so no bank failed its read-back.
    EXPECT_TRUE(log_messages(r.out, "E").empty());
}

TEST(ConfigTest, BankThatDoesNotStoreIsReportedAsAMismatch) {
    SimDaemon sim;
    // Bank 35 is 0x23, the bank -O writes; board 0 will not store new values there.
    sim.ctl("asic-fail 0 35");  // 0x23: TLVE lives there
    RunResult r = sim.kstx({"config", "-c", "-O"});
    EXPECT_EQ(r.status, 0);
    const Lines errors = log_messages(r.out, "E");
    ASSERT_EQ(errors.size(), 2u) << r.out;
    // 0xc008 and 0xc808 differ only by 0x800, bit 11, the bit -O clears, so the bank kept its old
    // value. The run still exits 0: a mismatch is logged as errors, not raised.
    EXPECT_EQ(errors[0], "Mismatch configuring registry 0x23, expected 0xc008 and got 0xc808");
    EXPECT_EQ(errors[1],
              "There where 1 registers that did not properly store the configured value");
}

TEST(ConfigTest, WithoutClockDisableItWaitsForEnterAndKeepsTheClock) {
    SimDaemon sim;
    // The "\n" answers the Enter prompt, so the run can finish.
    RunResult kept = sim.kstx({"config"}, {}, "\n");
    EXPECT_EQ(kept.status, 0);
    const Lines messages = log_messages(kept.out);
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages.back(), "Press [ENTER] to exit...");
    // Without -c the clock stays on after config exits; the -c run below turns it off.
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"on"});

    RunResult off = sim.kstx({"config", "-c"});
    EXPECT_EQ(off.status, 0);
    EXPECT_EQ(off.out.find("Press [ENTER]"), std::string::npos);
    EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{"off"});
}

TEST(ConfigTest, ReportShowsTriggerAndChannelOutputs) {
    SimDaemon sim;
    RunResult r = sim.kstx({"config", "-c", "-i", "7", "1", "-e", "7", "1", "-e", "2", "1",
                            "--trg_sel_fpga", "1", "-G", "-D", "100"});
    ASSERT_EQ(r.status, 0);
    const Lines m = log_messages(r.out);
    for (const char* expected :
         {"  - External (FPGA): Software (fast command)", "  - Trigger delay: 100 ns",
          "  - Compatibility MUX: 1", "  - TimeOutEn[7] = 1", "  - EnergyOutEn[2] = 1",
          "  - CH[ 7]: ON  ( T , E )", "  - CH[ 2]: ON  ( - , E )", "  - CH[ 0]: OFF ( - , - )"}) {
        EXPECT_NE(std::find(m.begin(), m.end(), expected), m.end()) << expected;
    }
}

// What a refused command must leave as it was: the FPGA user registers config writes, every
// ASIC bank and the FTDI clock.
struct BoardState {
    // Replies for user registers 1, 3 and 5 as the daemon gives them, newline included.
    Lines user_registers;
    Lines banks;
    Lines clock;
};

// Each part is compared on its own, so a failure shows which part changed.
void expect_same_state(const BoardState& now, const BoardState& before) {
    EXPECT_EQ(now.user_registers, before.user_registers);
    EXPECT_EQ(now.banks, before.banks);
    EXPECT_EQ(now.clock, before.clock);
}

// Records state only through ctl queries, so taking it sends no request to the board.
BoardState board_state(const SimDaemon& sim) {
    BoardState state;
    // Injection, MISC, trigger delay.
    for (unsigned addr : {1u, 3u, 5u})
        state.user_registers.push_back(sim.ctl("reg 0 user " + std::to_string(addr)));
    state.banks = lines_of(sim.ctl("asic-banks 0"));
    state.clock = lines_of(sim.ctl("clock 0"));
    return state;
}

// Runs kstx until its Exception line; one that is still silent after 10 s (blocked on a FIFO,
// say) is killed, so that it fails the test instead of hanging it.
RunResult run_until_refused(const SimDaemon& sim, const Lines& args) {
    // When the Exception line shows in time, the process is left to exit by itself. Otherwise
    // SIGKILL ends it, its status is not 1, and the caller's check fails.
    auto run = sim.start_kstx(args);
    const bool refused = shows(*run, "Exception: ", std::chrono::seconds(10));
    if (!refused) run->send_signal(SIGKILL);
    return run->finish();
}

// A board with some state of its own: injection pulses on, a trigger delay, the clock off.
void give_the_board_a_state(const SimDaemon& sim) {
    // -c turns the clock off, and --vth_pd 300 gives bank 0x1D a value that a loaded VthPD = 0x10
    // would change.
    ASSERT_EQ(sim.kstx({"config", "-c", "-D", "100", "--vth_pd", "300"}).status, 0);
    // Sets injection register 1 directly; the board_state check reads it back as "5\n".
    sim.ctl("set-reg 0 user 1 0x5");
}

TEST(ConfigTest, RefusedFileLeavesTheBoardAsItWas) {
    SimDaemon sim;
    give_the_board_a_state(sim);
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(sim.dir().file(name)) << text;
    };
    // Each file starts with a valid VthPD line, so the board would change if that line were
    // applied before the bad line was found.
    write("unknown.txt", "VthPD = 0x10\nNoSuchParam = 1\n");
    write("no_equals.txt", "VthPD = 0x10\nVthPD 7\n");
    write("not_a_number.txt", "VthPD = 0x10\nVthEoS = five\n");
    std::filesystem::create_directory(sim.dir().file("folder"));
    // A FIFO with no writer blocks a plain open, which is why run_until_refused kills a silent
    // run.
    ASSERT_EQ(mkfifo(sim.dir().file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string message;
    };
    const Case cases[] = {
        {"unknown.txt", "Parameter NoSuchParam has not been defined"},
        {"no_equals.txt", "Line 2 does not seem to have a ="},
        {"not_a_number.txt", "Line 2: value 'five' is not a number"},
        {"folder", "Cannot read configuration file folder"},
        {"fifo", "Cannot read configuration file fifo: it is not a regular file"},
    };
    const BoardState before = board_state(sim);
    ASSERT_EQ(before.user_registers[0], "5\n");
    ASSERT_EQ(before.clock, Lines{"off"});
    sim.ctl("clear-log 0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // -T 20 is also given, so a refusal must also skip the option phase.
        const RunResult r = run_until_refused(sim, {"config", "-f", c.file, "-c", "-T", "20"});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{"Exception: " + c.message});
        expect_same_state(board_state(sim), before);
    }
    EXPECT_EQ(sim.ctl("requests 0"), "");
}

// An error about a 10 MB line quotes its first 80 characters and its length, on the console and
// in the log file alike.
TEST(ConfigTest, ErrorAboutAHugeLineQuotesItsStart) {
    SimDaemon sim;
    // 10 << 20 is 10485760 bytes, so the quoted message ends in "... (10485760 bytes)" after 80
    // 'x' characters.
    const std::string huge(10 << 20, 'x');
    const std::string start(80, 'x');
    const std::string length = "... (" + std::to_string(huge.size()) + " bytes)";
    std::ofstream(sim.dir().file("name.txt")) << "VthPD = 1\n" << huge << " = 1\n";
    std::ofstream(sim.dir().file("value.txt")) << "VthPD = " << huge << "\n";
    struct Case {
        std::string file;
        std::string message;
    };
    for (const Case& c :
         {Case{"name.txt", "Parameter " + start + length + " has not been defined"},
          Case{"value.txt", "Line 1: value '" + start + length + "' is not a number"}}) {
        SCOPED_TRACE(c.file);
        // Removes the logs directory so the log file holds only this run's output.
        std::filesystem::remove_all(sim.dir().file("logs"));
        const RunResult r = sim.kstx({"config", "-f", c.file, "-c"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(log_messages(r.out, "EF"), Lines{"Exception: " + c.message});
        // Both limits, far below 10 MB, show that the line was not copied whole to the console or
        // the log.
        EXPECT_LT(r.out.size(), 1000u);
        EXPECT_LT(read_file(sim.dir().file("logs/myeasylog.log")).size(), 1000u);
    }
}

// Waits for a condition the emulated board reaches on its own time; gives up after 10 s.
bool eventually(const std::function<bool()>& condition) {
    // Polls 200 times every 50 ms, about 10 s, then checks once more, so a condition met right at
    // the deadline still counts.
    for (int i = 0; i < 200; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

TEST(ConfigTest, AutoReloadPicksUpEditsAndRecreatesARemovedFile) {
    SimDaemon sim;
    const std::string path = sim.dir().file("watched.txt");
    ASSERT_EQ(sim.kstx({"show_config", "-o", "watched.txt"}).status, 0);
    auto watch = sim.start_kstx({"config", "-f", "watched.txt", "--auto_reload", "-c"});
    // Waits for the first load to finish before the file is edited.
    ASSERT_TRUE(shows(*watch, "Last configuration modified on"));

    std::string text = read_text(path);
    // 0x1a5 = 421 lands in bank 9 bits 7-15, where -a places a channel's anode value.
    text = std::regex_replace(text, std::regex("Vanode\\[9\\] = 0x[0-9a-f]+"), "Vanode[9] = 0x1a5");
    std::ofstream(path) << text;
    // Modification times count in seconds: make this edit visibly newer than the first load.
    struct utimbuf times = {time(nullptr) + 5, time(nullptr) + 5};
    utime(path.c_str(), &times);
    EXPECT_TRUE(eventually([&] { return field(number(sim.ctl("asic-bank 0 9")), 7, 9) == 0x1a5; }));

    std::remove(path.c_str());
    EXPECT_TRUE(shows(*watch, "It was created again."));
    // Waits until the recreated file has all 156 lines, since it may be read before it is fully
    // written.
    EXPECT_TRUE(eventually([&] { return lines_of(read_text(path)).size() == 156; }));
    const Lines recreated = lines_of(read_text(path));
    ASSERT_EQ(recreated.size(), 156u);
    // The recreated file holds the edited value, so it was written from the last reload and not
    // from the original file.
    EXPECT_EQ(recreated[9], "Vanode[9] = 0x1a5");

    watch->send_signal(SIGINT);
    const RunResult r = watch->finish();
    // 130 is 128 plus SIGINT's number 2; the log holds only the recreation warning and the
    // interrupt message.
    EXPECT_EQ(r.status, 130) << r.out;
    EXPECT_EQ(log_messages(r.out, "WEF"),
              (Lines{"watched.txt was removed or unaccessible! It was created again.",
                     "Configuration watch interrupted by SIGINT"}));
}

// A watch ends on SIGINT or SIGTERM as a normal run ends: the clock off with -c, kept without,
// and the board as the last reload left it.
TEST(ConfigTest, SignalEndsTheWatchAsANormalRunEnds) {
    SimDaemon sim;
    ASSERT_EQ(sim.kstx({"show_config", "-o", "watched.txt"}).status, 0);
    struct Case {
        int signal;
        std::string name;
        // 128 plus the signal number: 130 for SIGINT (2), 143 for SIGTERM (15).
        int status;
        bool clock_disable;
        std::string clock;
    };
    for (const Case& c :
         {Case{SIGINT, "SIGINT", 130, true, "off"}, Case{SIGTERM, "SIGTERM", 143, true, "off"},
          Case{SIGINT, "SIGINT", 130, false, "on"}}) {
        SCOPED_TRACE(c.name + (c.clock_disable ? " -c" : ""));
        Lines args{"config", "-f", "watched.txt", "--auto_reload"};
        if (c.clock_disable) args.push_back("-c");
        auto watch = sim.start_kstx(args);
        ASSERT_TRUE(shows(*watch, "Last configuration modified on"));
        watch->send_signal(c.signal);
        const RunResult r = watch->finish();
        EXPECT_EQ(r.status, c.status) << r.out;
        EXPECT_EQ(log_messages(r.out, "WEF"),
                  Lines{"Configuration watch interrupted by " + c.name});
        // A signal ends the watch without the Enter prompt a normal run without -c shows.
        EXPECT_FALSE(has_line(log_messages(r.out, "I"), "Press [ENTER] to exit..."));
        EXPECT_EQ(lines_of(sim.ctl("clock 0")), Lines{c.clock});
    }
}

}  // namespace
