// The record beside the data: it parses as JSON, holds what the summary printed, the board, the
// chip's configuration at the start for the scans, and is left out for standard output.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "harness.h"

namespace {

using Lines = std::vector<std::string>;

std::vector<std::string> records_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().string().ends_with(".run.json"))
            names.push_back(entry.path().filename().string());
    return names;
}

TEST(RunRecordTest, ConfigThenAcquireLeavesARecordOfTheAcquisition) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    ASSERT_EQ(sim.kstx({"config", "-c", "-G"}).status, 0);
    const Lines args = {"acquire", "-w", "40", "40", "-e", "300000", "-o", "ev.txt"};
    const RunResult r = sim.kstx(args, kDevel);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(records_in(sim.dir().path()), Lines{"ev.txt.run.json"});
    const std::string record = sim.dir().file("ev.txt.run.json");
    EXPECT_EQ(run_program("/usr/bin/python3", {"-m", "json.tool", record}, ".").status, 0);

    // The summary's two lines, rebuilt from the record's counts.
    const Lines log = log_messages(r.out, "I");
    const std::string counts = json_value(
        record, R"("Read %d Kevents|Found %d errors and discarded %d kB out of %d kB" % ()"
                R"(r["summary"]["events"] // 1000, r["summary"]["errors"], )"
                R"(r["summary"]["discarded_bytes"] // 1024, r["summary"]["total_bytes"] // 1024))");
    const std::string read_line = counts.substr(0, counts.find('|'));
    const std::string found_line = counts.substr(counts.find('|') + 1);
    EXPECT_TRUE(
        std::any_of(log.begin(), log.end(),
                    [&](const std::string& l) { return l.starts_with(read_line + " in "); }))
        << counts << "\n"
        << r.out;
    EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& l) {
        return l.starts_with(found_line);
    })) << counts;

    Lines words{KSTX_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::string expected_words = "[";
    for (const std::string& w : words) expected_words += "'" + w + "', ";
    expected_words = expected_words.substr(0, expected_words.size() - 2) + "]";
    EXPECT_EQ(json_value(record, "r['command_line']"), expected_words);
    EXPECT_EQ(json_value(record,
                         "r['board']['serial'], r['output'], r['interrupted'], "
                         "r['interrupted_by'], r['exit_status'], r['asic_configuration']"),
              "KX0001 ev.txt False None 0 None");
    EXPECT_EQ(json_value(record, "r['board']['firmware']"),
              lines_of(sim.kstx({"version_firmware", "-F", "-"}).out).back());
    EXPECT_TRUE(std::regex_match(json_value(record, "r['start'] < r['end'], r['version']"),
                                 std::regex("True [0-9a-f]{8}-[0-9]+")));
}

TEST(RunRecordTest, StandardOutputGetsNoRecord) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    const RunResult r = sim.kstx({"acquire", "-w", "40", "40", "-e", "100000", "-o", "-"}, kDevel);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records_in(sim.dir().path()), Lines{});
}

// A scan's record holds the chip's configuration as the scan found it, entry by entry as
// show_config saves it, and the rows it wrote.
TEST(RunRecordTest, ScanRecordHoldsTheChipConfigurationAtItsStart) {
    SimDaemon sim;
    ASSERT_EQ(sim.kstx({"show_config", "-o", "before.txt"}).status, 0);
    const RunResult r =
        sim.kstx({"photon_count", "-r", "pcr.txt", "-e", "0", "1", "-v", "30", "32", "-m", "10"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string record = sim.dir().file("pcr.txt.run.json");
    const std::string mismatches = json_value(
        record, "[l for l in open('" + sim.dir().file("before.txt") +
                    "').read().splitlines() if ' = ' in l and "
                    "r['asic_configuration'][l.split(' = ')[0]] != int(l.split(' = ')[1], 0)]");
    // A name missing from the record fails the lookup, and the check with it.
    EXPECT_EQ(mismatches, "[]");
    EXPECT_EQ(json_value(record, "r['summary']"), "{'repetitions': 1, 'rows': 3}");
}

}  // namespace
