// The record of a run that wrote data: `<output>.run.json` beside the output, with the command
// line, the tool's version, start and end, the board, what the data depends on (the ASIC
// configuration, the calibration file), the counts the summary printed, whether a signal cut
// the run short, and the exit status. Written at the end of the run, whatever the end, through
// a temporary file renamed into place, so a record is never half written.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "velk/util/json_text.h"

class VelkBoard;
class VelkParams;

class RunRecord {
  public:
    static constexpr const char* suffix = ".run.json";

    // The program's words and the moment the run began.
    void begin(int argc, char** argv);
    // Asks for a record beside output; "" and "-" (standard output) ask for none.
    void keep_beside(const std::string& output);
    bool wanted() const { return !output.empty(); }

    // The board's serial and firmware description (requests to the board: made at its start).
    void describe_board(VelkBoard& board);
    // Every parameter of the chip's shadow, by name.
    void asic_configuration(VelkParams& params);
    // The calibration file by path and digest.
    void calibration_file(const std::string& path);
    // A count the run's summary printed ("events", "errors", ...).
    void count(const std::string& name, uint64_t value);

    // Writes the record if one is wanted and the output's folder exists; false, with the reason
    // logged, when it cannot be written.
    bool write(int exit_status, const std::string& interrupted_by);
    // The record's text, as write would leave it.
    std::string text(int exit_status, const std::string& interrupted_by) const;

  private:
    std::vector<std::string> command_line;
    std::chrono::system_clock::time_point start;
    std::string output;
    velk::JsonObject board;
    velk::JsonObject asic;
    velk::JsonObject calibration;
    velk::JsonObject summary;
};
