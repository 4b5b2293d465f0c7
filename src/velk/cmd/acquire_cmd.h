// `acquire` (development): decodes the board's DAQ frames into events and writes one text line
// per delivered batch: the writer id, then a comma and each value in decimal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "velk/daq/acquisition_run.h"
#include "velk/daq/sink.h"
#include "velk/frame/action_cmd.h"
#include "velk/util/progress.h"

class AcquireCmd : public ActionCmd {
  public:
    std::string name() override { return "acquire"; }
    std::string description() override { return "Adquire events from FPGA"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;
    bool writes_data_to_standard_output() override {
        return output_file == "-" || raw_dump_file == "-";
    }
    void process_frames(int writer, int count, uint64_t* values);

  private:
    double seconds_since_start() const;

    uint64_t events = 1000000;
    std::string output_file;
    int frames_between_checks = 239;
    std::vector<int> writer_frame_size;
    int packet_size = 2048;
    uint64_t events_progress = 1;
    std::string raw_dump_file;

    uint64_t events_done = 0;
    std::string line;
    Sink output;
    Sink raw_dump;
    std::unique_ptr<AcquisitionRun> run;
    std::unique_ptr<velk::Progress> progress;
};
