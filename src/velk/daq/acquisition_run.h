// One acquisition on the board's DAQ stream, from switching the FTDI clock on to switching it
// off. Every command that streams runs through it: the command says what to do with the data
// and how long to wait, the run owns the order.
//
// Start: clock on; DAQ stop (an earlier run cut short may have left it on; the plan may skip
// it); DAQ start with the checkpoint parameter; the reader; when decoding, the decoder with its
// emitter.
// Stop, after success, failure and a stop request alike: the reader first (during the DAQ
// stop's pause its workers would count empty reads towards the empty-stream abort, and they
// would share the channel with the stop's drains), then the emitter, then the DAQ stop with its
// drains, then clock off (unless the plan keeps it). A failure is rethrown once all of that is
// done.
//
// A decoding run is watched from its wait loop (StreamWatch): while no value arrives a line
// every few seconds shows the bytes received and the errors, and a stream that stays unreadable
// ends the run with an error.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "velk/daq/event_decoder.h"
#include "velk/daq/multi_reader.h"
#include "velk/daq/stream_watch.h"

class Sink;
class VelkBoard;

struct AcquisitionPlan {
    int frames_between_checks = 239;  // the checkpoint parameter N, 1 to 255
    uint32_t workers = 1;
    uint32_t packet_size = 2048;
    // The DAQ stop before the start, for a caller that stopped the DAQ itself before a series
    // of runs (each stop costs its pause of a second).
    bool skip_daq_stop_before_start = false;
    // Leaves the FTDI clock on at the end, for a caller that still needs the FPGA's system
    // clock between or after its runs (to program the TDC's PLL, or to keep a coincidence
    // slave's reference clock running); the caller switches it off.
    bool keep_ftdi_clock = false;
    // The reader's patience with an empty stream, in empty reads of 100 ms, and whether it
    // waits as a coincidence master for its slave board (with that wording).
    uint32_t reader_timeout = MultiReader::default_timeout;
    bool crt_wait = false;
};

class AcquisitionRun {
  public:
    // Asked at short intervals while the run waits: why to stop early ("SIGINT"), or "" to go on.
    using StopRequest = std::function<std::string()>;
    // A chunk of a raw run, with the bytes still to read after it.
    using ChunkConsumer =
        std::function<void(const unsigned char* data, unsigned n, uint64_t remaining)>;

    struct Decoding {
        std::vector<int> frame_bits;  // user bits of each writer
        EventDecoder::Callback callback;
        Sink* raw_sink = nullptr;  // optional hex dump of every byte received; not owned
    };

    // How long a decoding run lasts.
    struct Wait {
        enum Kind { events, milliseconds };
        Kind kind;
        uint64_t amount;
        static Wait for_events(uint64_t n) { return {events, n}; }
        static Wait for_milliseconds(uint64_t ms) { return {milliseconds, ms}; }
    };

    // Largest piece a raw run reads at once.
    static constexpr unsigned read_chunk = 1u << 20;

    AcquisitionRun(VelkBoard& board, const AcquisitionPlan& plan, StopRequest stop_request = {});
    ~AcquisitionRun();
    AcquisitionRun(const AcquisitionRun&) = delete;
    AcquisitionRun& operator=(const AcquisitionRun&) = delete;

    // Decodes the stream until the wait is over; returns the number of values delivered.
    uint64_t decode(Decoding decoding, Wait wait);
    // Reads size bytes in chunks of at most read_chunk (each a multiple of the packet size);
    // returns the number of bytes read.
    uint64_t read(uint64_t size, const ChunkConsumer& consume);

    // What stopped the run early ("SIGINT"); "" when it ran as planned.
    const std::string& interruption() const { return stopped_by; }
    std::chrono::steady_clock::time_point started_at() const { return start_time; }
    // From the reader's start to the end of the data: the last read, or the emitter's stop.
    double seconds() const;
    // The decoding run's decoder, from the start of `decode` on.
    const EventDecoder& decoder() const { return *event_decoder; }

  private:
    void start_stream();
    // Runs body, then stops the run whether body returned or threw.
    void guarded(const std::function<void()>& body);
    void stop();
    bool stop_requested();
    // Reports a stream that delivers nothing; true when it is unreadable, with its message kept.
    bool stream_unreadable(StreamWatch& watch, const std::string& layout);
    void note_end_of_data();

    VelkBoard& board;
    AcquisitionPlan plan;
    StopRequest stop_request;
    StopCheck stop_check;
    std::string stopped_by;
    std::string unreadable;
    bool stopped = false;
    bool data_ended = false;
    std::chrono::steady_clock::time_point start_time;
    std::chrono::steady_clock::time_point end_time;
    // The decoder holds the reader: it goes first.
    std::unique_ptr<MultiReader> reader;
    std::unique_ptr<EventDecoder> event_decoder;
};
