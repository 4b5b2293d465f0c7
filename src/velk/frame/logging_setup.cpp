#include "velk/frame/logging_setup.h"

#include <easylogging++.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <iostream>

#include "velk/util/excerpt.h"
#include "velk/util/status_line.h"

namespace velk {

namespace {

constexpr const char* detailed_format = "%datetime{%Y%M%dT%H%m%s} %levshort [%fbase:%line] %msg";
constexpr const char* short_format = "%datetime{%Y%M%dT%H%m%s} %levshort %msg";

struct LevelRow {
    const char* word;
    int lowest_enabled;  // index into the level order below; 7 = none
    int verbose_level;   // -1: not set
};

// Levels from least to most severe; a row enables its level and every more severe one.
constexpr std::array<el::Level, 7> level_order = {
    el::Level::Trace,   el::Level::Debug, el::Level::Verbose, el::Level::Info,
    el::Level::Warning, el::Level::Error, el::Level::Fatal,
};

constexpr std::array<LevelRow, 8> level_rows = {{
    {"trace", 0, 9},
    {"debug", 1, 8},
    {"verbose", 2, 7},
    {"info", 3, 6},
    {"warning", 4, 5},
    {"error", 5, 4},
    {"fatal", 6, 3},
    {"disable", 7, -1},
}};

const LevelRow& level_row(const std::string& loglevel) {
    std::string level = loglevel;
    std::transform(level.begin(), level.end(), level.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const LevelRow& row : level_rows)
        if (level == row.word) return row;
    std::string words;
    for (const LevelRow& row : level_rows)
        words += std::string(words.empty() ? "" : ", ") + row.word;
    throw "Unknown log level '" + excerpt(loglevel) + "'. Levels: " + words;
}

// Writes the console copy of each log line, to standard output or standard error, in place of
// the library's own copy: around each line the status line (a progress line) is erased and
// drawn again, so the two never mix on a terminal.
class ConsoleLines : public el::LogDispatchCallback {
  public:
    static inline std::ostream* stream = &std::cout;

  protected:
    void handle(const el::LogDispatchData* data) override {
        if (data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
        const el::LogMessage* message = data->logMessage();
        el::base::type::string_t line = message->logger()->logBuilder()->build(message, true);
        if (el::Loggers::hasFlag(el::LoggingFlag::ColoredTerminalOutput))
            message->logger()->logBuilder()->convertToColoredOutput(&line, message->level());
        status_line::erase_for_log();
        stream->write(line.data(), static_cast<std::streamsize>(line.size()));
        stream->flush();
        status_line::restore_after_log();
    }
};

constexpr const char* console_lines = "ConsoleLines";

}  // namespace

void configure_logging(const std::string& loglevel, const std::string& logformat,
                       LogConsole console) {
    const LevelRow& row = level_row(loglevel);
    el::Configurations conf;
    conf.setToDefault();
    std::string format = short_format;
    for (size_t i = 0; i < level_order.size(); ++i) {
        conf.set(level_order[i], el::ConfigurationType::Enabled,
                 static_cast<int>(i) >= row.lowest_enabled ? "true" : "false");
    }
    if (row.verbose_level >= 0) el::Loggers::setVerboseLevel(row.verbose_level);
    if (row.verbose_level >= 8) format = detailed_format;
    if (logformat == "-") {
        format = "%msg";
    } else if (!logformat.empty()) {
        format = logformat;
    }
    conf.setGlobally(el::ConfigurationType::Format, format);
    const bool on_standard_error = console == LogConsole::standard_error;
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureAllLoggers(conf);
    ConsoleLines::stream = on_standard_error ? &std::cerr : &std::cout;
    el::Helpers::installLogDispatchCallback<ConsoleLines>(console_lines);
    // A progress line shares standard output with the log, and only on a terminal.
    status_line::set_available(!on_standard_error && isatty(STDOUT_FILENO) == 1);
    el::Loggers::addFlag(el::LoggingFlag::DisableApplicationAbortOnFatalLog);
    // The library decides on colour from TERM alone; output piped to a file or to grep must
    // stay plain text.
    if (isatty(on_standard_error ? STDERR_FILENO : STDOUT_FILENO))
        el::Loggers::addFlag(el::LoggingFlag::ColoredTerminalOutput);
    else
        el::Loggers::removeFlag(el::LoggingFlag::ColoredTerminalOutput);
}

}  // namespace velk
