/*
 * Carries out a single acquisition for decode or read. Each runs its work inside guarded, which
 * starts the stream first and stops the run afterwards, on success or throw. The stop reason is
 * asked for only until one arrives and then kept, so every later check agrees. The end of data is
 * timestamped once, by whichever comes first: the body after its wait or loop, or stop.
 */
#include "velk/daq/acquisition_run.h"

#include <easylogging++.h>

#include <algorithm>
#include <string>

#include "velk/core/velk_board.h"

AcquisitionRun::AcquisitionRun(VelkBoard& board, const AcquisitionPlan& plan,
                               StopRequest stop_request)
    : board(board),
      plan(plan),
      stop_request(std::move(stop_request)),
      stop_check([this] { return stop_requested(); }) {}

AcquisitionRun::~AcquisitionRun() = default;

double AcquisitionRun::seconds() const {
    return std::chrono::duration<double>(end_time - start_time).count();
}

bool AcquisitionRun::stop_requested() {
    // Once a reason is kept, stop_request is no longer called, and the warning is logged once.
    if (stopped_by.empty() && stop_request) {
        stopped_by = stop_request();
        if (!stopped_by.empty()) LOG(WARNING) << "Acquisition interrupted by " << stopped_by;
    }
    return !stopped_by.empty();
}

bool AcquisitionRun::stream_unreadable(StreamWatch& watch, const std::string& layout) {
    // Only called from decode after event_decoder is created.
    const EventDecoder& d = *event_decoder;
    const StreamWatch::Counters c{d.get_total_bytes(), d.get_errors(), d.get_intervals(),
                                  d.get_emitted_events()};
    const std::string errors = std::to_string(c.errors) + " errors (resynchronisations)";
    switch (watch.check(StreamWatch::Clock::now(), c)) {
        case StreamWatch::Verdict::fine:
            return false;
        case StreamWatch::Verdict::report:
            LOG(INFO) << "Received " << c.bytes / 1024 << " kB, " << c.values << " events, "
                      << errors;
            return false;
        case StreamWatch::Verdict::unreadable:
            // The message is kept, not thrown here. decode throws it once the decoder's wait has
            // returned and the decoder is stopped.
            unreadable = "No valid checkpoint interval in " +
                         std::to_string(StreamWatch::stall_limit.count()) +
                         " seconds: " + std::to_string(c.bytes / 1024) + " kB received, " + errors +
                         " with " + layout;
            return true;
    }
    return false;
}

void AcquisitionRun::note_end_of_data() {
    // The first call fixes end_time. The call in stop leaves an earlier end in place.
    if (data_ended) return;
    data_ended = true;
    end_time = std::chrono::steady_clock::now();
}

void AcquisitionRun::start_stream() {
    board.enable_ftdi_clk(true);
    if (!plan.skip_daq_stop_before_start) board.stop_acquisition();
    board.start_acquisition(static_cast<uint8_t>(plan.frames_between_checks));
    reader.reset(create_multi_reader(board, plan.workers, plan.packet_size));
    reader->timeout = plan.reader_timeout;
    reader->crt_wait = plan.crt_wait;
    reader->start();
    start_time = std::chrono::steady_clock::now();
}

void AcquisitionRun::stop() {
    // A second call does nothing.
    if (stopped) return;
    stopped = true;
    // The decoder's stop stops the reader it holds. The reader is stopped directly only when no
    // decoder was made.
    if (event_decoder != nullptr)
        event_decoder->stop();
    else if (reader != nullptr)
        reader->stop();
    note_end_of_data();
    board.stop_acquisition();
    if (!plan.keep_ftdi_clock) board.enable_ftdi_clk(false);
}

void AcquisitionRun::guarded(const std::function<void()>& body) {
    try {
        body();
    } catch (...) {
        stop();
        throw;
    }
    stop();
}

uint64_t AcquisitionRun::decode(Decoding decoding, Wait wait) {
    uint64_t emitted = 0;
    guarded([&] {
        start_stream();
        // The layout text is built before frame_bits is moved into the decoder.
        const std::string layout = EventDecoder::layout_option(decoding.frame_bits);
        event_decoder = std::make_unique<EventDecoder>(reader.get(), std::move(decoding.frame_bits),
                                                       plan.frames_between_checks);
        event_decoder->raw_sink = decoding.raw_sink;
        event_decoder->async_decode(std::move(decoding.callback));
        StreamWatch watch(start_time);
        const StopCheck check = [&] {
            return stop_requested() || stream_unreadable(watch, layout);
        };
        // Both waits stop the decoder and rethrow any reader or emitter failure before returning
        // the count.
        emitted = wait.kind == Wait::events
                      ? event_decoder->stop_after_events(wait.amount, check)
                      : event_decoder->stop_after_milliseconds(wait.amount, check);
        note_end_of_data();
        if (!unreadable.empty()) throw unreadable;
    });
    return emitted;
}

uint64_t AcquisitionRun::read(uint64_t size, const ChunkConsumer& consume) {
    uint64_t done = 0;
    guarded([&] {
        start_stream();
        // The buffer is min(size, 1 MiB). A size of 0 skips the loop and reads nothing.
        std::vector<unsigned char> buffer(std::min<uint64_t>(size, read_chunk));
        uint64_t remaining = size;
        while (remaining != 0 && !stop_requested()) {
            const auto chunk = static_cast<unsigned>(std::min<uint64_t>(remaining, read_chunk));
            const unsigned n = reader->read(buffer.data(), chunk, stop_check);
            // A read of 0 bytes ends the loop early, so done can be less than size.
            if (n == 0) break;
            remaining -= n;
            done += n;
            // remaining is passed after subtracting this chunk. On the last chunk of a full run it
            // is 0.
            consume(buffer.data(), n, remaining);
        }
        note_end_of_data();
    });
    return done;
}
