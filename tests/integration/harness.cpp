/*
 * Starts the programs under test as child processes wired to pipes, and gathers their output and
 * exit status. RunningProgram forks and execs with a filtered environment; collect polls both
 * output pipes until each reaches end-of-file, and wait_for_output and finish are built on it.
 * run_program is simply a RunningProgram followed straight by finish. SimDaemon owns a scratch
 * TempDir, starts the emulator on a socket inside it and waits for that socket to appear. It then
 * runs kstx and control commands with the directory as working directory and the socket passed in
 * KSTX_SIM, while the log helpers split output into lines and pick messages by level letter.
 */
#include "harness.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

// The test process's own environment, the base that make_environment filters for each child.
extern char** environ;

namespace {

// Copies the inherited environment but drops KSTX_SIM, KSTX_DEVEL and every key that extra sets,
// then appends extra, so each extra key appears exactly once with the caller's value.
std::vector<std::string> make_environment(const std::map<std::string, std::string>& extra) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        std::string entry(*e);
        // An entry without '=' gives npos, so the whole entry is taken as the key.
        std::string key = entry.substr(0, entry.find('='));
        if (key == "KSTX_SIM" || key == "KSTX_DEVEL" || extra.count(key)) continue;
        env.push_back(entry);
    }
    for (const auto& [key, value] : extra) env.push_back(key + "=" + value);
    return env;
}

// The pointers point into the strings' own buffers, so they stay valid only while strings lives
// unchanged; the trailing nullptr ends the array as execve and execv require.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

int wait_status(pid_t pid) {
    int status = 0;
    // Retries when a signal interrupts the wait, so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Follows the shell convention, e.g. a child killed by SIGKILL (9) reports 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

TempDir::TempDir() {
    // mkdtemp rewrites the trailing XXXXXX in place, so pattern ends up naming the directory it
    // created.
    std::string pattern = (std::filesystem::temp_directory_path() / "kstx-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ec);
}

RunningProgram::RunningProgram(const std::string& program, const std::vector<std::string>& args,
                               const std::string& cwd,
                               const std::map<std::string, std::string>& env,
                               const std::string& stdin_text, bool keep_input_open) {
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) throw std::runtime_error("pipe");
    std::vector<std::string> argv_strings{program};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    // Argument and environment arrays are built before fork, so the child does nothing but dup2,
    // close, chdir and exec.
    std::vector<std::string> env_strings = make_environment(env);
    std::vector<char*> argv_c = c_strings(argv_strings);
    std::vector<char*> env_c = c_strings(env_strings);

    pid_ = fork();
    if (pid_ == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // After dup2 the originals are closed; a child keeping its own copy of in_pipe[1] would
        // never see end-of-file on its standard input.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        // Distinct codes tell the two failures apart: 126 when cwd cannot be entered, 127 when
        // exec fails.
        if (chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv_c.data(), env_c.data());
        _exit(127);
    }
    // The parent closes the child's ends, so end-of-file on the output pipes arrives once the
    // child has closed its copies.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A single blocking write before the constructor returns; a short write is not retried.
    if (!stdin_text.empty()) {
        ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
        (void)ignored;
    }
    // A kept-open input fd is owned here until write_input_and_close or the destructor closes it.
    if (keep_input_open)
        input_fd_ = in_pipe[1];
    else
        close(in_pipe[1]);
    fds_[0] = out_pipe[0];
    fds_[1] = err_pipe[0];
}

RunningProgram::~RunningProgram() {
    // After finish, pid_ is -1, so a finished program is not signalled again; only one still
    // running is killed and reaped.
    for (int fd : {fds_[0], fds_[1], input_fd_})
        if (fd >= 0) close(fd);
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        wait_status(pid_);
    }
}

void RunningProgram::write_input_and_close(const std::string& text) {
    if (input_fd_ < 0) return;
    // A program that already ended must not take the test down with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    ssize_t ignored = write(input_fd_, text.data(), text.size());
    (void)ignored;
    close(input_fd_);
    input_fd_ = -1;
}

bool RunningProgram::collect(int timeout_ms) {
    // poll ignores entries with a negative fd, so a stream already closed needs no special case.
    pollfd fds[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    std::string* sinks[2] = {&result_.out, &result_.err};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    // An interrupted poll counts as still open so callers retry; any other poll error ends their
    // loops.
    if (poll(fds, 2, timeout_ms) < 0) return errno == EINTR;
    for (int i = 0; i < 2; ++i) {
        // POLLHUP is included so the final read that returns end-of-file happens even when no data
        // is pending.
        if (fds_[i] < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
        char buf[4096];
        // At most 4096 bytes per ready stream per call; larger output is gathered over repeated
        // calls.
        ssize_t n = read(fds_[i], buf, sizeof buf);
        if (n > 0) {
            sinks[i]->append(buf, static_cast<size_t>(n));
        } else {
            // A read of 0 (end-of-file) or an error closes that stream for good.
            close(fds_[i]);
            fds_[i] = -1;
        }
    }
    // A poll timeout also returns true, because both streams are still open.
    return fds_[0] >= 0 || fds_[1] >= 0;
}

bool RunningProgram::wait_for_output(const std::function<bool(const std::string&)>& seen,
                                     std::chrono::seconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // The predicate sees the whole standard output gathered so far and is checked before any read,
    // so output already seen returns true at once; standard error is never tested.
    while (!seen(result_.out)) {
        // The 100 ms poll bound makes the deadline checked at least that often; collect returning
        // false means both outputs closed.
        if (std::chrono::steady_clock::now() >= deadline || !collect(100)) return false;
    }
    return true;
}

void RunningProgram::send_signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

RunResult RunningProgram::finish() {
    // Blocks until both outputs close, so a program that keeps them open also keeps finish
    // waiting.
    while (collect(-1)) {
    }
    result_.status = wait_status(pid_);
    // Marks the program reaped so the destructor does not kill it.
    pid_ = -1;
    return result_;
}

bool shows(RunningProgram& program, const std::string& text, std::chrono::seconds patience) {
    return program.wait_for_output(
        [&](const std::string& out) { return out.find(text) != std::string::npos; }, patience);
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const std::string& cwd, const std::map<std::string, std::string>& env,
                      const std::string& stdin_text) {
    return RunningProgram(program, args, cwd, env, stdin_text).finish();
}

std::string json_value(const std::string& path, const std::string& expression) {
    const RunResult r = run_program(
        "/usr/bin/python3",
        {"-c", "import json, sys\nr = json.load(open(sys.argv[1]))\nprint(" + expression + ")",
         path},
        ".");
    // A failing script leaves its traceback, including the JSON parser's complaint, on standard
    // error.
    if (r.status != 0) return "python3 failed: " + r.err;
    // Drops the single newline that print adds.
    return r.out.ends_with('\n') ? r.out.substr(0, r.out.size() - 1) : r.out;
}

// socket_ is initialised from dir_, which relies on dir_ being declared before socket_ in the
// class.
SimDaemon::SimDaemon(const std::vector<std::string>& args) : socket_(dir_.file("sim.sock")) {
    std::vector<std::string> argv_strings{KSTX_SIM_BIN, "--socket", socket_};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv_c = c_strings(argv_strings);
    pid_ = fork();
    if (pid_ == 0) {
        // Only standard output is discarded; standard error is shared with the test. execv passes
        // the test's full environment unfiltered.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execv(KSTX_SIM_BIN, argv_c.data());
        _exit(127);
    }
    // Polls 200 times at 20 ms, about 4 s in all, for the socket file to appear.
    for (int i = 0; i < 200; ++i) {
        struct stat st;
        if (stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return;
        int status = 0;
        // WNOHANG reaps a daemon that died early; pid_ is reset so the destructor does not signal
        // it.
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            throw std::runtime_error("kstx-sim exited at start-up");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("kstx-sim did not create its socket");
}

SimDaemon::~SimDaemon() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        wait_status(pid_);
    }
}

void SimDaemon::send_signal(int signal) const {
    if (pid_ > 0) kill(pid_, signal);
}

std::string SimDaemon::ctl(const std::string& command) const {
    std::vector<std::string> args{"ctl", "--socket", socket_};
    std::istringstream words(command);
    // Splits on whitespace, e.g. "set-reg 0 user 6 0xAB00" becomes five arguments after the
    // socket.
    for (std::string w; words >> w;) args.push_back(w);
    RunResult r = run_program(KSTX_SIM_BIN, args, dir_.path());
    // EXPECT rather than ASSERT: the test goes on and receives whatever standard output the
    // command printed.
    EXPECT_EQ(r.status, 0) << "kstx-sim ctl " << command << ": " << r.err;
    return r.out;
}

RunResult SimDaemon::kstx(const std::vector<std::string>& args,
                          std::map<std::string, std::string> env,
                          const std::string& stdin_text) const {
    // env is a copy, so the caller's map is untouched; the inherited KSTX_SIM is always dropped,
    // so this value is the only one.
    env["KSTX_SIM"] = socket_;
    return run_program(KSTX_BIN, args, dir_.path(), env, stdin_text);
}

std::unique_ptr<RunningProgram> SimDaemon::start_kstx(const std::vector<std::string>& args,
                                                      std::map<std::string, std::string> env,
                                                      bool keep_input_open) const {
    env["KSTX_SIM"] = socket_;
    return std::make_unique<RunningProgram>(KSTX_BIN, args, dir_.path(), env, "", keep_input_open);
}

RunResult run_kstx(const std::vector<std::string>& args, const std::string& cwd,
                   const std::map<std::string, std::string>& env) {
    // No KSTX_SIM reaches the program unless env sets it, since the inherited one is dropped.
    return run_program(KSTX_BIN, args, cwd, env);
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline strips only '\n': a trailing newline adds no empty last line, "a\n\nb" gives "a",
    // "", "b", and '\r' is kept.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> log_messages(const std::string& text, const std::string& levels) {
    std::vector<std::string> messages;
    for (const std::string& line : lines_of(text)) {
        // "<yyyymmddThhmmss> <L> <message>"
        if (line.size() < 18 || line[8] != 'T' || line[15] != ' ' || line[17] != ' ') continue;
        if (levels.find(line[16]) == std::string::npos) continue;
        messages.push_back(line.substr(18));
    }
    return messages;
}

void expect_refused_before_any_request(const SimDaemon& sim, const std::vector<Refusal>& cases,
                                       const std::map<std::string, std::string>& env) {
    for (const Refusal& c : cases) {
        const RunResult r = sim.kstx(c.args, env);
        EXPECT_EQ(r.status, 1) << c.message;
        EXPECT_EQ(log_messages(r.out, "EF"), std::vector<std::string>{"Exception: " + c.message});
    }
    // Checked once after all cases, so a request from any one of them fails the test.
    EXPECT_EQ(lines_of(sim.ctl("requests 0")), std::vector<std::string>{});
}
