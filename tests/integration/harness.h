// Runs the real programs for integration tests: kstx in a scratch directory, and a kstx-sim
// daemon on a private socket with its control interface.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct RunResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

// A directory removed with its contents at the end of the test.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// A program running in the background with its standard input given and closed, and its
// outputs collected, for tests that act while it runs. Killed if still running at the end.
class RunningProgram {
  public:
    // KSTX_SIM and KSTX_DEVEL are removed from the inherited environment; env adds variables
    // (an empty value still defines the variable).
    RunningProgram(const std::string& program, const std::vector<std::string>& args,
                   const std::string& cwd, const std::map<std::string, std::string>& env,
                   const std::string& stdin_text, bool keep_input_open = false);
    ~RunningProgram();
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    // Collects output until `seen` holds for the standard output so far; false when the
    // program closed its outputs or patience ran out first.
    bool wait_for_output(const std::function<bool(const std::string& out)>& seen,
                         std::chrono::seconds patience);
    void send_signal(int signal);
    // Writes to a standard input kept open, then closes it (the program reads end-of-file).
    void write_input_and_close(const std::string& text);
    // Collects the rest of the output and waits for the end.
    RunResult finish();

  private:
    // Waits up to timeout_ms for output and collects it; false once both outputs are closed.
    bool collect(int timeout_ms);

    pid_t pid_ = -1;
    int input_fd_ = -1;
    int fds_[2] = {-1, -1};
    RunResult result_;
};

// Waits until the program's standard output so far holds text; false when it ended first or
// patience ran out.
bool shows(RunningProgram& program, const std::string& text,
           std::chrono::seconds patience = std::chrono::seconds(120));

// Runs program with args in cwd to its end (environment as for RunningProgram).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::map<std::string, std::string>& env = {},
                      const std::string& stdin_text = "");

// A kstx-sim daemon for one test, stopped with SIGTERM when the object goes away.
class SimDaemon {
  public:
    explicit SimDaemon(const std::vector<std::string>& args = {});
    ~SimDaemon();
    SimDaemon(const SimDaemon&) = delete;
    SimDaemon& operator=(const SimDaemon&) = delete;

    const std::string& socket() const { return socket_; }
    // Sends one control command; fails the test if the emulator refuses it.
    std::string ctl(const std::string& command) const;
    // Runs kstx against this emulator in the scratch directory.
    RunResult kstx(const std::vector<std::string>& args,
                   std::map<std::string, std::string> env = {},
                   const std::string& stdin_text = "") const;
    // Starts kstx against this emulator in the background; its standard input is closed at
    // once, or kept open for RunningProgram::write_input_and_close.
    std::unique_ptr<RunningProgram> start_kstx(const std::vector<std::string>& args,
                                               std::map<std::string, std::string> env = {},
                                               bool keep_input_open = false) const;
    const TempDir& dir() const { return dir_; }
    // Signals the daemon (SIGSTOP and SIGCONT stall and resume the emulated boards).
    void send_signal(int signal) const;

  private:
    TempDir dir_;
    std::string socket_;
    pid_t pid_ = -1;
};

// Runs kstx without an emulator (no KSTX_SIM) in a scratch directory of the caller's choice.
RunResult run_kstx(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env = {});

// The environment that registers the development commands.
inline const std::map<std::string, std::string> kDevel = {{"KSTX_DEVEL", ""}};

// What a Python expression over a JSON file gives, the file read by Python's own parser as `r`
// (e.g. r["summary"]["events"]); the parser's complaint when the file is no valid JSON.
std::string json_value(const std::string& path, const std::string& expression);

// A whole file as bytes ("" when it cannot be read).
std::string read_file(const std::string& path);

// The lines of text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// Whether one of the lines is exactly `line`.
inline bool has_line(const std::vector<std::string>& lines, const std::string& line) {
    for (const std::string& l : lines)
        if (l == line) return true;
    return false;
}
// The message part of log lines printed with the default format ("<stamp> <level> <msg>"),
// keeping only lines whose level letter is in levels (e.g. "IWEF").
std::vector<std::string> log_messages(const std::string& text, const std::string& levels = "IWEF");

// A command line kstx must refuse with the one message "Exception: <message>".
struct Refusal {
    std::vector<std::string> args;
    std::string message;
};

// Runs each refused command line: exit status 1 and its message as the only Error or Fatal
// line; afterwards board 0 must not have received a single request.
void expect_refused_before_any_request(const SimDaemon& sim, const std::vector<Refusal>& cases,
                                       const std::map<std::string, std::string>& env = {});
