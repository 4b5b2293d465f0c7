// The run record: none for standard output, written whole beside the output (replacing an
// earlier one, with no temporary file left), and a clear failure where it cannot be written.
#include "velk/frame/run_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

namespace {

class RunRecordTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = ::testing::TempDir() + "run_record_test";
        std::filesystem::remove_all(dir);
        std::filesystem::create_directory(dir);
        record.begin(static_cast<int>(argv.size()), argv.data());
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    static std::string read(const std::string& path) {
        std::ifstream in(path);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    std::string dir;
    std::vector<char*> argv = {const_cast<char*>("kstx"), const_cast<char*>("acquire"),
                               const_cast<char*>("-o"), const_cast<char*>("ev \"1\".txt")};
    RunRecord record;
};

TEST_F(RunRecordTest, NoRecordForStandardOutputOrNoOutput) {
    for (const char* output : {"-", ""}) {
        record.keep_beside(output);
        EXPECT_FALSE(record.wanted());
        EXPECT_TRUE(record.write(0, ""));
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST_F(RunRecordTest, RecordHoldsTheRunAndReplacesAnEarlierOne) {
    const std::string output = dir + "/ev.txt";
    std::ofstream(output + RunRecord::suffix) << "an earlier record, much longer than the new one";
    record.keep_beside(output);
    record.count("events", 302096);
    record.count("errors", 2);
    record.count("events", 302097);
    ASSERT_TRUE(record.write(130, "SIGINT"));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    const std::string text = read(output + RunRecord::suffix);
    EXPECT_NE(text.find(R"("command_line": ["kstx", "acquire", "-o", "ev \"1\".txt"],)"),
              std::string::npos)
        << text;
    EXPECT_TRUE(std::regex_search(
        text, std::regex(R"("start": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",\n)"
                         R"(  "end": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)")))
        << text;
    EXPECT_NE(text.find("  \"board\": null,\n  \"asic_configuration\": null,\n"
                        "  \"calibration_file\": null,\n"
                        "  \"summary\": {\n    \"events\": 302097,\n    \"errors\": 2\n  },\n"
                        "  \"interrupted\": true,\n  \"interrupted_by\": \"SIGINT\",\n"
                        "  \"exit_status\": 130\n}\n"),
              std::string::npos)
        << text;
}

TEST_F(RunRecordTest, CalibrationFileIsNamedWithItsDigest) {
    std::ofstream(dir + "/cal.txt") << "abc";
    record.keep_beside(dir + "/ev.txt");
    record.calibration_file(dir + "/cal.txt");
    const std::string text = record.text(0, "");
    EXPECT_NE(text.find("\"sha256\": "
                        "\"ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\""),
              std::string::npos)
        << text;
}

// A folder that does not exist held no output either: no record and no second error. A place
// that refuses the record (here a folder in its name's way) is an error, and leaves no
// temporary file.
TEST_F(RunRecordTest, UnwritablePlaceFailsAndLeavesNothing) {
    record.keep_beside(dir + "/missing/ev.txt");
    EXPECT_TRUE(record.write(1, ""));
    EXPECT_FALSE(std::filesystem::exists(dir + "/missing"));

    std::filesystem::create_directory(dir + "/ev.txt.run.json");
    record.keep_beside(dir + "/ev.txt");
    EXPECT_FALSE(record.write(0, ""));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/ev.txt.run.json"));
}

}  // namespace
