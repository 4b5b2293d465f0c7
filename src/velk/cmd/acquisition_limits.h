// Option checks shared by the acquisition commands, beyond what the commands' own validation
// fixes: values that the firmware or the reader cannot hold are refused before the board is
// touched.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "velk/daq/acquisition_run.h"
#include "velk/daq/event_decoder.h"

namespace acquisition_limits {

// Largest packet a reader asks for in one read (the 1 MiB read chunk of raw_acquire).
constexpr int max_packet_size = 1 << 20;

inline void check_packet_size(int packet_size) {
    if (packet_size < 1 || packet_size > max_packet_size)
        throw std::string("Packet size must be between 1 and ") + std::to_string(max_packet_size) +
            ", not " + std::to_string(packet_size);
}

// The firmware holds the checkpoint parameter in 8 bits.
inline void check_frames_between_checks(int frames) {
    if (frames < 1 || frames > 255)
        throw std::string("Frames between checkpoints must be between 1 and 255, not ") +
            std::to_string(frames);
}

// A raw read larger than one chunk reads whole chunks first, which must hold whole packets.
inline void check_raw_read(int64_t size, int packet_size) {
    constexpr unsigned chunk = AcquisitionRun::read_chunk;
    if (size > static_cast<int64_t>(chunk) && chunk % static_cast<unsigned>(packet_size) != 0)
        throw "Reading more than " + std::to_string(chunk) +
            " bytes needs a packet size that divides " + std::to_string(chunk) + ", not " +
            std::to_string(packet_size);
}

// The decoder cannot tell a wrong layout from a right one, but the firmware declares its
// writers' frame bits: a stream read with any other layout gives wrong values without an error.
inline void check_writer_layout(const std::vector<int>& declared, const std::vector<int>& given) {
    if (given == declared) return;
    if (declared.empty())
        throw std::string("The firmware declares no DAQ writer: there is nothing to acquire");
    throw "The firmware declares " + std::to_string(declared.size()) +
        (declared.size() == 1 ? " writer" : " writers") + ": use " +
        EventDecoder::layout_option(declared);
}

}  // namespace acquisition_limits
