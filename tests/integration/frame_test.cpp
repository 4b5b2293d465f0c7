// The command frame as a user meets it: usage, dispatch, generic options, the arguments file,
// logging and exit statuses. No board is needed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>

#include "harness.h"

namespace {

// The exact usage text, starting with the binary's own path and ending with an empty line. The
// development commands are absent without KSTX_DEVEL.
const std::vector<std::string> usage_lines = {
    "Usage:",
    std::string(" ") + KSTX_BIN + " <command> <command args>*",
    "",
    "List of available commands are:",
    " * version : Show current version (which is 6fd8e6e9-18466836)",
    " * list_boards : Show connected boards",
    " * upload_firmware : Upload a new firmware",
    " * version_firmware : Show firmware version",
    " * tdc_calib : Calibrates built-in TDC",
    " * tdc_acq : Acquires data from built-in TDC",
    " * info : Shows Kestrelix board useful information",
    " * config : Configure Kestrelix",
    " * show_config : Shows current Kestrelix configuration",
    " * threshold_scan : Performs a threshold scan",
    " * photon_count : Performs a Photon Count Rate (PCR) scan",
    " * reset : Resets the board: USB FTDI / FPGA Blocks / VELK Block / VELK configuration",
    "",
    "For more information about a command try <command> --help",
    "",
};

// Each test gets a fresh temporary directory as the program's working directory, so relative names
// such as args.txt and logs/ resolve inside it.
class FrameTest : public ::testing::Test {
  protected:
    TempDir dir;
    RunResult kstx(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
        return run_kstx(args, dir.path(), env);
    }
    // Overwrites any earlier file of that name in the test directory.
    void write_file(const std::string& name, const std::string& text) {
        std::ofstream(dir.file(name)) << text;
    }
};

TEST_F(FrameTest, NoCommandPrintsUsageAndFails) {
    RunResult r = kstx({});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines_of(r.out), usage_lines);
}

// Commands match case-sensitively, so "Version" is unknown, and "injection" is unknown without
// KSTX_DEVEL. Each is echoed, then an empty line, then the full usage.
TEST_F(FrameTest, UnknownOrMiscasedCommandIsEchoedBeforeUsage) {
    for (const std::string word : {"frobnicate", "Version", "injection"}) {
        RunResult r = kstx({word});
        EXPECT_EQ(r.status, 1) << word;
        std::vector<std::string> expected = {"Unknown command " + word, ""};
        expected.insert(expected.end(), usage_lines.begin(), usage_lines.end());
        EXPECT_EQ(lines_of(r.out), expected) << word;
    }
}

// KSTX_DEVEL set to an empty string still enables the development commands. They are listed right
// after reset, and their help exits with 1 like any other help.
TEST_F(FrameTest, DevelopmentCommandsNeedKstxDevelEvenEmpty) {
    RunResult usage = kstx({}, {{"KSTX_DEVEL", ""}});
    const std::vector<std::string> lines = lines_of(usage.out);
    const auto reset =
        std::find(lines.begin(), lines.end(),
                  " * reset : Resets the board: USB FTDI / FPGA Blocks / VELK Block / "
                  "VELK configuration");
    ASSERT_NE(reset, lines.end());
    EXPECT_EQ(*(reset + 1), " * injection : Configure injection board");
    EXPECT_EQ(*(reset + 2), " * mux64 : Configure 64:16 SiPM multiplexer board");
    RunResult help = kstx({"injection", "--help"}, {{"KSTX_DEVEL", ""}});
    EXPECT_EQ(help.status, 1);
    EXPECT_NE(help.out.find("Configures injection board:"), std::string::npos);
    EXPECT_EQ(help.out.find("Unknown command"), std::string::npos);
}

// version prints the same single line with logging disabled and with a board name that matches
// nothing, and it still succeeds.
TEST_F(FrameTest, VersionPrintsOneLineWhateverTheLogLevel) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"version"},
                                                 {"version", "--loglevel", "disable"},
                                                 {"version", "-b", "NO_SUCH_BOARD"}}) {
        RunResult r = kstx(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Current version is 6fd8e6e9-18466836\n");
    }
}

// --help prints the generic options, exits with 1, and does not run the command.
TEST_F(FrameTest, HelpListsGenericOptionsAndFails) {
    RunResult r = kstx({"version", "--help"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Generic options:"), std::string::npos);
    for (const char* option : {"-h [ --help ]", "-b [ --board ] arg", "-l [ --loglevel ] arg",
                               "-F [ --logformat ] arg", "-C [ --args_file ] arg"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
    EXPECT_EQ(r.out.find("Current version"), std::string::npos);
}

// Each malformed option line exits with 1 and a quoted parser message, and the command itself
// never runs.
TEST_F(FrameTest, OptionErrorsAreFatalAndStopTheCommand) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"version", "--bogus"}, "Error processing arguments: unrecognised option '--bogus'"},
        {{"version", "stray"}, "Error processing arguments: too many positional options"},
        {{"version", "--board"},
         "Error processing arguments: the required argument for option "
         "'--board' is missing"},
        {{"version", "-b", "A", "-b", "B"},
         "Error processing arguments: option '--board' cannot "
         "be specified more than once"},
    };
    for (const Case& c : cases) {
        RunResult r = kstx(c.args);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Current version"), std::string::npos);
    }
}

// The file skips # comment lines and takes key=value options. A value given on the command line
// beats the file's, so no "FILE " prefix appears.
TEST_F(FrameTest, ArgumentsFileAddsOptionsAndCommandLineWins) {
    write_file("args.txt", "# a comment\nlogformat=FILE %msg\nloglevel=debug\n");
    RunResult from_file = kstx({"list_boards", "-C", "args.txt"});
    EXPECT_EQ(from_file.status, 0);
    EXPECT_NE(from_file.out.find("FILE No velk boards detected"), std::string::npos);

    RunResult overridden = kstx({"list_boards", "-C", "args.txt", "--logformat", "CLI %msg"});
    EXPECT_NE(overridden.out.find("CLI No velk boards detected"), std::string::npos);
    EXPECT_EQ(overridden.out.find("FILE "), std::string::npos);
}

// A missing file is a fatal exception before the command runs. An unknown key in an existing file
// is an argument error instead.
TEST_F(FrameTest, UnreadableOrBadArgumentsFileFails) {
    RunResult missing = kstx({"list_boards", "-C", "missing.txt"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.out.find("Exception: Cannot open config file: missing.txt"),
              std::string::npos);
    EXPECT_EQ(missing.out.find("No velk boards detected"), std::string::npos);

    write_file("bad.txt", "no_such_option=1\n");
    RunResult bad = kstx({"list_boards", "-C", "bad.txt"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("Error processing arguments: "), std::string::npos);
}

// A directory would read as an empty file and a FIFO without a writer would block the open for
// ever: both are refused at once, by name.
TEST_F(FrameTest, ArgumentsFileThatIsNoRegularFileIsRefused) {
    // Created inside the test directory; the FIFO never gets a writer.
    std::filesystem::create_directory(dir.file("folder"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string file;
        std::string message;
    };
    for (const Case& c : {Case{"folder", "Cannot open config file: folder is a directory"},
                          Case{"fifo", "Cannot open config file: fifo is not a regular file"}}) {
        // Run directly rather than through kstx() so its output can be watched with a time limit.
        RunningProgram run(KSTX_BIN, {"list_boards", "-C", c.file}, dir.path(), {}, "");
        // One still silent after 10 s is blocked: killed, it fails the test.
        if (!shows(run, "Exception", std::chrono::seconds(10))) run.send_signal(SIGKILL);
        const RunResult r = run.finish();
        EXPECT_EQ(r.status, 1) << c.file;
        EXPECT_NE(r.out.find("Exception: " + c.message), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("No velk boards detected"), std::string::npos);
    }
}

// The options library quotes a faulty line of the arguments file whole: only its start is kept.
TEST_F(FrameTest, ArgumentsFileErrorAboutAHugeLineQuotesItsStart) {
    // A 10 MiB line (10 << 20 = 10485760 bytes). The message should quote only 80 x's followed by
    // "... (10485760 bytes)".
    const std::string huge(10 << 20, 'x');
    const std::string quoted =
        std::string(80, 'x') + "... (" + std::to_string(huge.size()) + " bytes)";
    struct Case {
        std::string text;
        std::string message;
    };
    // Without '=' the whole line is invalid; with "=1" the huge text is read as an option name and
    // is unrecognised.
    for (const Case& c :
         {Case{huge + "\n",
               "the options configuration file contains an invalid line '" + quoted + "'"},
          Case{huge + "=1\n", "unrecognised option '" + quoted + "'"}}) {
        write_file("args.txt", c.text);
        // Removing the logs gives each case a fresh log file, so its size measures this run alone.
        std::filesystem::remove_all(dir.file("logs"));
        const RunResult r = kstx({"list_boards", "-C", "args.txt"});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find("Error processing arguments: " + c.message), std::string::npos)
            << r.out.substr(0, 300);
        // Both the terminal output and the log file staying under 1000 bytes shows the 10 MiB line
        // was never echoed whole.
        EXPECT_LT(r.out.size(), 1000u);
        EXPECT_LT(read_file(dir.file("logs/myeasylog.log")).size(), 1000u);
    }
}

// At the default level the info message prints, while -l warning hides it and leaves the output
// empty with status 0.
TEST_F(FrameTest, LogLevelSelectsLevelsAndFormat) {
    RunResult info = kstx({"list_boards"});
    EXPECT_EQ(log_messages(info.out, "I"), std::vector<std::string>{"No velk boards detected"});

    RunResult quiet = kstx({"list_boards", "-l", "warning"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, "");

    // Case-insensitive level; debug and trace add the source location after the level.
    RunResult debug = kstx({"list_boards", "-l", "DEBUG"});
    EXPECT_NE(debug.out.find(" I [list_boards_cmd.cpp:"), std::string::npos) << debug.out;

    // A format of "-" prints the bare message with nothing around it.
    RunResult bare = kstx({"list_boards", "--logformat", "-"});
    EXPECT_EQ(bare.out, "No velk boards detected\n");
}

// A misspelled level is fatal, lists every accepted level, and stops the command.
TEST_F(FrameTest, UnknownLogLevelIsRefusedWithTheLevels) {
    RunResult r = kstx({"list_boards", "-l", "verbos"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("Exception: Unknown log level 'verbos'. Levels: trace, debug, verbose, "
                         "info, warning, error, fatal, disable"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("No velk boards detected"), std::string::npos);
}

// Log lines also go to logs/myeasylog.log under the working directory, besides the terminal.
TEST_F(FrameTest, LogLinesAlsoGoToTheDefaultLogFile) {
    kstx({"list_boards"});
    std::ifstream log(dir.file("logs/myeasylog.log"));
    ASSERT_TRUE(log) << "no log file";
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("No velk boards detected"), std::string::npos);
}

// With no emulator socket and no device, a hardware command ends with the single fatal "No board
// detected" and status 1.
TEST_F(FrameTest, WithoutEmulatorOrDeviceHardwareCommandsFindNoBoard) {
    RunResult r = kstx({"version_firmware"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(log_messages(r.out, "F"), std::vector<std::string>{"Exception: No board detected"});
}

}  // namespace
