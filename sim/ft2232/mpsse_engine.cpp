#include "ft2232/mpsse_engine.h"

#include <algorithm>

namespace ksim {

namespace {

enum Opcode : uint8_t {
    kSetLowPins = 0x80,
    kReadLowPins = 0x81,
    kSetHighPins = 0x82,
    kReadHighPins = 0x83,
    kLoopbackOn = 0x84,
    kLoopbackOff = 0x85,
    kClockDivisor = 0x86,
    kSendImmediate = 0x87,
    kDivideBy5Off = 0x8A,
    kDivideBy5On = 0x8B,
    kThreePhaseOff = 0x8D,
    kAdaptiveOff = 0x97,
};

constexpr uint8_t kBadCommand = 0xFA;

// Operand bytes after a known opcode; -1 for an opcode the engine does not know.
int operand_count(uint8_t opcode) {
    switch (opcode) {
        case kSetLowPins:
        case kSetHighPins:
        case kClockDivisor:
            return 2;
        case kReadLowPins:
        case kReadHighPins:
        case kLoopbackOn:
        case kLoopbackOff:
        case kSendImmediate:
        case kDivideBy5Off:
        case kDivideBy5On:
        case kThreePhaseOff:
        case kAdaptiveOff:
            return 0;
        default:
            return -1;
    }
}

}  // namespace

void MpsseEngine::from_host(uint8_t mode, std::span<const uint8_t> bytes) {
    if (mode != kModeMpsse) return;
    for (const uint8_t byte : bytes) {
        command_.push_back(byte);
        const int operands = operand_count(command_[0]);
        if (operands < 0) {
            answer({kBadCommand, command_[0]});
            command_.clear();
        } else if (command_.size() == static_cast<size_t>(operands) + 1) {
            execute();
            command_.clear();
        }
    }
}

void MpsseEngine::execute() {
    switch (command_[0]) {
        case kSetLowPins:
            low_value_ = command_[1];
            low_direction_ = command_[2];
            break;
        case kSetHighPins:
            high_value_ = command_[1];
            high_direction_ = command_[2];
            break;
        case kReadLowPins:
            answer({low_pins()});
            break;
        case kReadHighPins:
            answer({high_pins()});
            break;
        case kLoopbackOn:
            loopback_ = true;
            break;
        case kLoopbackOff:
            loopback_ = false;
            break;
        default:  // clock set-up and flush requests: accepted, no effect on the model yet
            break;
    }
}

void MpsseEngine::answer(std::initializer_list<uint8_t> bytes) {
    if (output_.size() + bytes.size() > kOutputBytes) return;
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

size_t MpsseEngine::to_host(uint8_t, std::span<uint8_t> room) {
    const size_t n = std::min(room.size(), output_.size());
    std::copy_n(output_.begin(), n, room.begin());
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void MpsseEngine::reset() {
    command_.clear();
    output_.clear();
    loopback_ = false;
    low_value_ = low_direction_ = high_value_ = high_direction_ = 0;
}

}  // namespace ksim
