// `raw_acquire` (development): copies the raw byte stream of the board's data channel to a
// file or the standard output, unchanged or as one hex line per byte.
#pragma once

#include <cstdint>

#include "velk/frame/action_cmd.h"

class RawAcquireCmd : public ActionCmd {
  public:
    std::string name() override { return "raw_acquire"; }
    std::string description() override { return "Adquire raw data from FPGA"; }
    boost::program_options::options_description options() override;
    void validateOptions(boost::program_options::variables_map& vm) override;
    void execute_command() override;
    bool writes_data_to_standard_output() override { return output_file == "-"; }

  private:
    enum OutputMode { unset = 0, binary = 1, byte_text = 2 };

    int64_t size = 0;
    std::string output_file;
    std::string output_mode_text = "binary";
    int workers = 1;
    int frames_between_checks = 239;
    int packet_size = 2048;
    OutputMode output_mode = unset;
};
