/*
 * The acquire command reads a set number of events from the FPGA through an AcquisitionRun. It
 * writes each decoded frame as a comma-separated line to the output, optionally copies raw data to
 * a dump file, and reports progress and final rates. options() binds the members, and
 * validateOptions checks them and derives the progress interval before execute_command runs.
 * process_frames is the decoder's callback and shares the output, run, progress and event counter
 * with execute_command.
 */
#include "velk/cmd/acquire_cmd.h"

#include <easylogging++.h>

#include <charconv>
#include <cmath>

#include "velk/cmd/acquisition_limits.h"
#include "velk/core/velk_board.h"
#include "velk/frame/stop_signals.h"

namespace po = boost::program_options;

po::options_description AcquireCmd::options() {
    po::options_description desc("Multi read options", command_line_length, min_description_length);
    // clang-format off
    desc.add_options()
        ("events,e", po::value<uint64_t>(&events)->default_value(1000000),
         "Events to acquire from FPGA")
        ("output_file,o", po::value<std::string>(&output_file),
         "File to write data to. If you want to output to stdout use '-'")
        ("frames_between_checks,f", po::value<int>(&frames_between_checks)->default_value(239),
         "Frames between checkpoints")
        ("writer_frame_size,w", po::value<std::vector<int>>(&writer_frame_size)->multitoken(),
         "Frame size for each writer")
        ("packet_size,p", po::value<int>(&packet_size)->default_value(2048),
         "Packet size (default 2048)")
        ("events_progress,s", po::value<uint64_t>(&events_progress)->default_value(1),
         "Show progress every N events. 0 to disable")
        ("raw_dump_file,D", po::value<std::string>(&raw_dump_file),
         "Dump also raw data to file");
    // clang-format on
    return desc;
}

void AcquireCmd::validateOptions(po::variables_map& vm) {
    if (events == 0) throw std::string("How many events do you want to read?");
    // The default interval of 1 means automatic: one report per twentieth of the events, so
    // 1000000 events report every 50000. Below 20 events, this gives 0, which disables the
    // reports.
    if (events_progress == 1) {
        events_progress = events / 20;
        LOG(DEBUG) << "Calculating progress report to be show every " << events_progress
                   << " events";
    }
    if (!vm.count("writer_frame_size") || writer_frame_size.empty())
        throw std::string("At least you must specify frame size for one writer");
    if (frames_between_checks == 0)
        throw std::string("You must define how many frames are there between checkpoints");
    acquisition_limits::check_frames_between_checks(frames_between_checks);
    acquisition_limits::check_packet_size(packet_size);
    EventDecoder::check_layout(writer_frame_size, frames_between_checks);
    run_record.keep_beside(output_file);
}

double AcquireCmd::seconds_since_start() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - run->started_at())
        .count();
}

void AcquireCmd::execute_command() {
    LOG(INFO) << "About to read " << events << " events";
    // Every output is opened before any is emptied, and emptied only once the board accepted
    // the layout: a refused run leaves the user's files as they were.
    output.open(output_file, Sink::Truncation::later);
    Sink* raw_sink = nullptr;
    if (!raw_dump_file.empty()) {
        raw_dump.open_file(raw_dump_file, Sink::Truncation::later);
        raw_sink = &raw_dump;
    }
    VelkBoard* b = get_board();
    acquisition_limits::check_writer_layout(b->discover().frame_bits, writer_frame_size);
    output.truncate_file();
    raw_dump.truncate_file();
    StopSignals signals;
    run = std::make_unique<AcquisitionRun>(
        *b, AcquisitionPlan{frames_between_checks, 1, static_cast<uint32_t>(packet_size)},
        StopSignals::received);
    progress = std::make_unique<velk::Progress>("Acquiring", events, "events",
                                                velk::Progress::Elsewhere::nothing);
    // decode calls process_frames for each writer's frames and returns the number of events
    // emitted, which feeds the summary and the run record below.
    const uint64_t emitted = run->decode(
        {writer_frame_size,
         [this](int writer, int count, uint64_t* values) { process_frames(writer, count, values); },
         raw_sink},
        AcquisitionRun::Wait::for_events(events));
    progress->finish(emitted, run->seconds());
    output.close();
    raw_dump.close();
    const double secs = run->seconds();
    const EventDecoder& decoder = run->decoder();
    // Kevents are counted in whole thousands, so 999 events report as 0 Kevents.
    const uint64_t kev = emitted / 1000;
    const uint64_t total = decoder.get_total_bytes();
    const uint64_t discarded = decoder.get_discarded_bytes();
    run_record.count("events", emitted);
    run_record.count("errors", decoder.get_errors());
    run_record.count("total_bytes", total);
    run_record.count("discarded_bytes", discarded);
    LOG(INFO) << "Read " << kev << " Kevents in " << secs << " seconds ("
              << static_cast<float>(static_cast<double>(kev) / secs) << " Kevt/s "
              << static_cast<double>(total) / secs / 1024 << " KB/s)";
    // The discarded percentage uses integer division and shows 0 when no bytes arrived. For
    // example, 5 kB out of 200 kB shows as 2%.
    LOG(INFO) << "Found " << decoder.get_errors() << " errors and discarded " << discarded / 1024
              << " kB out of " << total / 1024 << " kB ("
              << (total > 0 ? discarded * 100 / total : 0) << "%)";
}

void AcquireCmd::process_frames(int writer, int count, uint64_t* values) {
    // line is a member that is reused between calls to keep its buffer, so it has to be cleared
    // first.
    line.clear();
    // 24 chars hold the longest uint64_t, which has 20 digits. to_chars writes no terminator, so
    // only the range up to the returned ptr is appended.
    char number[24];
    auto append = [&](uint64_t v) {
        const auto end = std::to_chars(number, number + sizeof number, v).ptr;
        line.append(number, end);
    };
    // Each line is the writer index followed by its values, for example "2,17,40\n".
    append(static_cast<uint64_t>(writer));
    for (int i = 0; i < count; ++i) {
        line.push_back(',');
        append(values[i]);
    }
    line.push_back('\n');
    output.write(line);

    const uint64_t previous = events_done;
    events_done += static_cast<uint64_t>(count);
    // On the first frames, the progress clock is started from the run's start time rather than
    // from this callback.
    if (previous == 0) progress->count_from(run->started_at());
    progress->update(events_done);
    // A report is logged only when events_done crosses the next multiple of events_progress. For
    // example, with an interval of 50000, going from 49990 to 50010 reports once, and a batch
    // spanning several multiples also reports once.
    if (events_progress == 0 || events_done < events_progress * (previous / events_progress + 1))
        return;
    const double secs = seconds_since_start();
    const uint64_t errors = run->decoder().get_errors();
    // Errors per thousand events have no divisor before the first thousand: shown as 0.
    const uint64_t kevents = events_done / 1000;
    LOG(INFO) << "Read " << kevents << " Kevents in " << secs << " seconds ("
              << static_cast<float>(static_cast<double>(events_done) / secs / 1000) << " Kevt/s "
              << errors << " errs " << (kevents > 0 ? errors / kevents : 0) << " err/Kevt)";
}
