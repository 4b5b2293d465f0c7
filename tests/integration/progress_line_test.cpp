// The progress line: on a terminal it rewrites itself in place below the log; in a pipe or a
// file nothing but the log's own lines arrives, without a control character.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "harness.h"

namespace {

// Runs kstx on a pseudo-terminal in dir; returns all it wrote there.
std::string run_on_terminal(const SimDaemon& sim, const std::vector<std::string>& args) {
    std::vector<std::string> words = {KSTX_BIN};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    int terminal = -1;
    const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
    if (pid == 0) {
        if (chdir(sim.dir().path().c_str()) != 0) _exit(127);
        setenv("KSTX_SIM", sim.socket().c_str(), 1);
        setenv("KSTX_DEVEL", "", 1);
        execv(KSTX_BIN, argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    std::string out;
    char buffer[4096];
    ssize_t n;
    // The terminal's end reports EIO once the program closed its side.
    while ((n = read(terminal, buffer, sizeof buffer)) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(terminal);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    return out;
}

TEST(ProgressLineTest, RewritesItselfOnATerminalAndStaysOutOfPipes) {
    SimDaemon sim({"--profile", "daq40", "--seed", "1"});
    const std::vector<std::string> args = {"acquire", "-w", "40",      "40", "-e",
                                           "3000000", "-s", "1000000", "-o", "ev.txt"};
    const std::string screen = run_on_terminal(sim, args);
    // Each drawing returns to the line's start and clears what an earlier one left.
    const std::regex drawing(
        R"(\rAcquiring: (\d+)/3000000 events \(\d+ %\), \d+ events/s[^\r\n]*\x1b\[K)");
    std::vector<uint64_t> shown;
    for (auto it = std::sregex_iterator(screen.begin(), screen.end(), drawing);
         it != std::sregex_iterator(); ++it)
        shown.push_back(std::stoull((*it)[1]));
    ASSERT_GE(shown.size(), 3u) << screen;
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end()));
    EXPECT_GE(shown.back(), 3000000u);
    // Log lines start on a line of their own: the progress line is erased before each.
    EXPECT_EQ(screen.find("events/s I "), std::string::npos);
    EXPECT_NE(screen.find("\r\x1b[K"), std::string::npos);

    const RunResult piped = sim.kstx(args, kDevel);
    ASSERT_EQ(piped.status, 0) << piped.out;
    EXPECT_EQ(piped.out.find("Acquiring:"), std::string::npos);
    EXPECT_EQ(piped.out.find_first_of("\r\x1b"), std::string::npos);
    EXPECT_EQ(read_file(sim.dir().file("logs/myeasylog.log")).find_first_of("\r\x1b"),
              std::string::npos);
}

}  // namespace
