/*
 * Copies a fixed number of bytes from the board's data channel to a sink through an
 * AcquisitionRun. validateOptions must run first: it refuses sizes and packet layouts the reader
 * cannot hold and turns the mode text into output_mode, which execute_command reads for every
 * chunk. Each chunk goes out as raw bytes or as hex text. Progress and throughput lines are logged
 * only when the sink's open did not return kind 1.
 */
#include "velk/cmd/raw_acquire_cmd.h"

#include <easylogging++.h>

#include <cstdint>

#include "velk/cmd/acquisition_limits.h"
#include "velk/core/velk_board.h"
#include "velk/daq/acquisition_run.h"
#include "velk/daq/sink.h"
#include "velk/frame/stop_signals.h"

namespace po = boost::program_options;

namespace {

// Bytes per MB in the log lines, so 3145728 remaining bytes are logged as 3 MBs.
constexpr uint64_t mebibyte = 1 << 20;

}  // namespace

po::options_description RawAcquireCmd::options() {
    po::options_description desc("Multi read options", command_line_length, min_description_length);
    // clang-format off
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
    // clang-format on
    return desc;
}

void RawAcquireCmd::validateOptions(po::variables_map&) {
    // The zero default means no size was given, so this check comes before the sign and multiple
    // checks.
    if (size == 0) throw std::string("How much data do you want to read?");
    acquisition_limits::check_packet_size(packet_size);
    if (size < 0) throw std::string("Read size must be positive, not ") + std::to_string(size);
    // Example: a size of 6144 with packet size 2048 passes, while 5000 throws. The packet size was
    // already checked to be at least 1, so the modulo never divides by zero.
    if (size % packet_size != 0)
        throw std::string("Read size (") + std::to_string(size) +
            ") must be multiple of packet size (" + std::to_string(packet_size) + ")";
    acquisition_limits::check_raw_read(size, packet_size);
    if (output_mode_text == "binary")
        output_mode = binary;
    else if (output_mode_text == "byte_text")
        output_mode = byte_text;
    else
        throw std::string("Invalid output mode") + output_mode_text;
    if (workers < 1 || workers > 64)
        throw std::string("Workers must be between 1 and 64, not ") + std::to_string(workers);
    acquisition_limits::check_frames_between_checks(frames_between_checks);
    run_record.keep_beside(output_file);
}

void RawAcquireCmd::execute_command() {
    LOG(INFO) << "About to read " << size << " bytes through " << workers
              << " workers and packet size " << packet_size << " with checks every "
              << 16 * frames_between_checks << " frames";
    Sink sink;
    const int kind = sink.open(output_file);
    VelkBoard* b = get_board();
    StopSignals signals;
    AcquisitionRun run(*b,
                       AcquisitionPlan{frames_between_checks, static_cast<uint32_t>(workers),
                                       static_cast<uint32_t>(packet_size)},
                       StopSignals::received);
    // run.read calls this for each chunk, with remaining set to the bytes still to read. No
    // per-block line is logged when remaining is 0.
    auto write_chunk = [&](const unsigned char* data, unsigned n, uint64_t remaining) {
        if (output_mode == byte_text)
            sink.write_hex(data, n);
        else
            sink.write(data, n);
        if (remaining != 0 && kind != 1)
            LOG(INFO) << "Read block. Left " << static_cast<double>(remaining) / mebibyte << "MBs";
    };
    const uint64_t bytes = run.read(static_cast<uint64_t>(size), write_chunk);
    sink.close();
    const double secs = run.seconds();
    // The record gets the count that run.read returned, not the requested size.
    run_record.count("bytes", bytes);
    if (kind != 1)
        LOG(INFO) << "Read " << bytes << " bytes in " << secs << " seconds ("
                  << static_cast<float>(static_cast<double>(bytes) / secs) / mebibyte << "MB/s)";
}
