#include "velk/cmd/raw_acquire_cmd.h"

#include <easylogging++.h>

#include <chrono>
#include <memory>
#include <vector>

#include "velk/cmd/acquisition_limits.h"
#include "velk/core/velk_board.h"
#include "velk/daq/multi_reader.h"
#include "velk/daq/sink.h"

namespace po = boost::program_options;

namespace {

constexpr uint64_t read_chunk = 1 << 20;

}  // namespace

po::options_description RawAcquireCmd::options() {
    po::options_description desc("Multi read options", command_line_length,
                                 min_description_length);
    desc.add_options()
        ("size,s", po::value<int64_t>(&size)->default_value(0), "Bytes to acquire from FPGA")
        ("output_file,o", po::value<std::string>(&output_file),
         "File to write data to. If you want to output to stdout use '-'")
        ("output_mode,m", po::value<std::string>(&output_mode_text)->default_value("binary"),
         "Mode to write data (binary or byte_text, default binary)")
        ("workers,w", po::value<int>(&workers)->default_value(1),
         "Parallel workers to read (default 1)")
        ("frames_between_checks,f", po::value<int>(&frames_between_checks)->default_value(239),
         "Frames between checkpoints")
        ("packet_size,p", po::value<int>(&packet_size)->default_value(2048),
         "Packet size (default 2048)");
    return desc;
}

void RawAcquireCmd::validateOptions(po::variables_map&) {
    if (size == 0) throw std::string("How much data do you want to read?");
    acquisition_limits::check_packet_size(packet_size);
    if (size < 0) throw std::string("Read size must be positive, not ") + std::to_string(size);
    if (size % packet_size != 0)
        throw std::string("Read size (") + std::to_string(size) +
            ") must be multiple of packet size (" + std::to_string(packet_size) + ")";
    if (output_mode_text == "binary")
        output_mode = binary;
    else if (output_mode_text == "byte_text")
        output_mode = byte_text;
    else
        throw std::string("Invalid output mode") + output_mode_text;
    if (workers < 1 || workers > 64)
        throw std::string("Workers must be between 1 and 64, not ") + std::to_string(workers);
    acquisition_limits::check_frames_between_checks(frames_between_checks);
}

void RawAcquireCmd::execute_command() {
    LOG(INFO) << "About to read " << size << " bytes through " << workers
              << " workers and packet size " << packet_size << " with checks every "
              << 16 * frames_between_checks << " frames";
    Sink sink;
    const int kind = sink.open(output_file);
    VelkBoard* b = get_board();
    b->enable_ftdi_clk(true);
    b->stop_acquisition();
    b->start_acquisition(static_cast<uint8_t>(frames_between_checks));
    std::unique_ptr<MultiReader> reader(
        create_multi_reader(*b, static_cast<uint32_t>(workers), static_cast<uint32_t>(packet_size)));
    reader->start();
    const auto start = std::chrono::steady_clock::now();
    std::vector<unsigned char> buffer(read_chunk);
    try {
        uint64_t remaining = static_cast<uint64_t>(size);
        while (remaining != 0) {
            const unsigned chunk = static_cast<unsigned>(std::min(remaining, read_chunk));
            const unsigned n = reader->read(buffer.data(), chunk);
            if (n == 0) break;
            if (output_mode == byte_text)
                sink.write_hex(buffer.data(), n);
            else
                sink.write(buffer.data(), n);
            remaining -= n;
            if (remaining != 0 && kind != 1)
                LOG(INFO) << "Read block. Left " << static_cast<double>(remaining) / read_chunk
                          << "MBs";
        }
    } catch (const std::string&) {
        reader->stop();
        b->stop_acquisition();
        b->enable_ftdi_clk(false);
        throw;
    }
    const auto end = std::chrono::steady_clock::now();
    // The reader goes first: during the DAQ stop's pause its workers would count empty reads
    // towards the empty-stream abort, and they would share the channel with the stop's drains.
    reader->stop();
    b->stop_acquisition();
    b->enable_ftdi_clk(false);
    const double secs = std::chrono::duration<double>(end - start).count();
    if (kind != 1)
        LOG(INFO) << "Read " << size << " bytes in " << secs << " seconds ("
                  << static_cast<float>(static_cast<double>(size) / secs) / read_chunk
                  << "MB/s)";
}
