/*
 * RunRecord gathers a run's record in pieces and writes it once at the end. begin stores the
 * command line and start time, keep_beside picks the output the record stands beside, and
 * describe_board, asic_configuration, calibration_file and count each fill their own JSON object
 * as the run reaches them. text assembles all of these with the end time, signal and exit status.
 * write stores that text only when keep_beside named a file. A section that was never filled comes
 * out as null.
 */
#include "velk/frame/run_record.h"

#include <easylogging++.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "velk/core/velk_board.h"
#include "velk/core/velk_params.h"
#include "velk/frame/tool_version.h"
#include "velk/util/sha256.h"

namespace {

// UTC with milliseconds, e.g. "2026-12-14T04:35:12.345Z".
std::string utc_text(std::chrono::system_clock::time_point t) {
    // The time is split into whole milliseconds so that the seconds go to gmtime_r and the
    // remainder becomes the fraction. For example, 1700000001234 ms gives 1700000001 s and
    // ".234Z".
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
    const time_t seconds = static_cast<time_t>(ms.count() / 1000);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[40];
    // strftime returns the count of characters it wrote (19 for this format), so snprintf appends
    // the fraction right after them within the same 40-byte buffer.
    const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms.count() % 1000));
    return text;
}

}  // namespace

void RunRecord::begin(int argc, char** argv) {
    // The words are copied into strings, so the record does not depend on argv after this call.
    command_line.assign(argv, argv + argc);
    start = std::chrono::system_clock::now();
}

// Mapping "-" to "" makes wanted() false, so nothing is written beside standard output.
void RunRecord::keep_beside(const std::string& path) { output = path == "-" ? "" : path; }

void RunRecord::describe_board(VelkBoard& velk_board) {
    // A fresh object on each call means describing the board again replaces its section instead of
    // adding keys twice. Only the firmware request is guarded; anything thrown while reading the
    // serial leaves this method.
    board = velk::JsonObject();
    board.add("serial", velk_board.get_ftdi_board()->get_serial());
    // A board that cannot tell its firmware fails the command at its own first request, with
    // that command's message: the record only notes it.
    try {
        board.add("firmware", velk_board.get_firmware_description());
    } catch (...) {
        board.add_null("firmware");
    }
}

void RunRecord::asic_configuration(VelkParams& params) {
    asic = velk::JsonObject();
    for (const std::string& name : params.param_names())
        asic.add(name, uint64_t{params.get_value(name)});
}

void RunRecord::calibration_file(const std::string& path) {
    calibration = velk::JsonObject();
    calibration.add("path", path);
    // When no digest comes back, the path is still recorded and sha256 is null, so the record says
    // which file was named.
    if (const auto digest = velk::file_sha256_hex(path))
        calibration.add("sha256", *digest);
    else
        calibration.add_null("sha256");
}

void RunRecord::count(const std::string& name, uint64_t value) { summary.add(name, value); }

std::string RunRecord::text(int exit_status, const std::string& interrupted_by) const {
    velk::JsonObject record;
    record.add("command_line", command_line);
    record.add("version", velk::tool_version);
    record.add("start", utc_text(start));
    // The end time is taken at each call, so two calls to text give different "end" values.
    record.add("end", utc_text(std::chrono::system_clock::now()));
    record.add("output", output);
    const auto object_or_null = [&record](const char* key, const velk::JsonObject& object) {
        // An empty object stands for a section never described and becomes null. summary is always
        // added as an object, even with no counts.
        if (object.empty())
            record.add_null(key);
        else
            record.add(key, object);
    };
    object_or_null("board", board);
    object_or_null("asic_configuration", asic);
    object_or_null("calibration_file", calibration);
    record.add("summary", summary);
    record.add("interrupted", !interrupted_by.empty());
    if (interrupted_by.empty())
        record.add_null("interrupted_by");
    else
        record.add("interrupted_by", interrupted_by);
    record.add("exit_status", exit_status);
    return record.text() + "\n";
}

bool RunRecord::write(int exit_status, const std::string& interrupted_by) {
    // Nothing wanted and a missing folder both return true: neither is a failure of the record.
    if (!wanted()) return true;
    // An output whose folder does not exist was never written (the run failed saying why):
    // there is nothing to stand beside.
    const std::filesystem::path folder = std::filesystem::path(output).parent_path();
    std::error_code error;
    // An empty folder means a bare file name in the current directory. The error_code overload
    // does not throw, and an error counts as "not a directory".
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) return true;
    const std::string path = output + suffix;
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary, std::ios::trunc);
        file << text(exit_status, interrupted_by);
        // Closing before checking the stream makes a failed final flush count as a write failure.
        file.close();
        if (!file) {
            LOG(ERROR) << "Unable to write the run record " << path << ": " << std::strerror(errno);
            // The temporary file is removed on failure, so no stray ".tmp" is left beside the
            // output.
            std::remove(temporary.c_str());
            return false;
        }
    }
    // rename replaces a record left by an earlier run with the same output in one step.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        LOG(ERROR) << "Unable to write the run record " << path << ": " << std::strerror(errno);
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}
