/*
 * Runs interface B's MPSSE commands one byte at a time. take() collects an opcode and its operands
 * in command_ and calls execute() once they are complete. A clock-out command then sends its next
 * data_left_ bytes to the wiring before a new opcode is read. Answers collect in output_, which
 * to_host drains. Pin and clock operations go through the MpsseWiring if one is wired; otherwise
 * pins read their pull-ups.
 */
#include "ft2232/mpsse_engine.h"

#include <algorithm>

namespace ksim {

namespace {

enum Opcode : uint8_t {
    kOutMsbRising = 0x10,
    kOutMsbFalling = 0x11,
    kOutLsbRising = 0x18,
    kOutLsbFalling = 0x19,
    kInMsbRising = 0x20,
    kInMsbFalling = 0x24,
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

// Operand bytes after a known opcode (a clock command's data not counted); -1 for an opcode the
// engine does not know.
int operand_count(uint8_t opcode) {
    switch (opcode) {
        case kSetLowPins:
        case kSetHighPins:
        case kClockDivisor:
        case kOutMsbRising:
        case kOutMsbFalling:
        case kOutLsbRising:
        case kOutLsbFalling:
        case kInMsbRising:
        case kInMsbFalling:
            // These two operands are a value and a direction for pin commands, or the low and high
            // bytes of a length for divisor and clock commands.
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

bool clocks_out(uint8_t opcode) {
    return opcode == kOutMsbRising || opcode == kOutMsbFalling || opcode == kOutLsbRising ||
           opcode == kOutLsbFalling;
}

bool lsb_first(uint8_t opcode) { return opcode == kOutLsbRising || opcode == kOutLsbFalling; }

}  // namespace

void MpsseEngine::from_host(uint8_t mode, std::span<const uint8_t> bytes) {
    if (mode != kModeMpsse) return;
    for (const uint8_t byte : bytes) take(byte);
}

void MpsseEngine::take(uint8_t byte) {
    if (data_left_ > 0) {
        // LSB-first data is reversed, so the wiring always gets the first bit in bit 7.
        clock_out(lsb_first(command_[0]) ? reverse_bits(byte) : byte);
        // Clearing after the last data byte makes the next byte start a new opcode.
        if (--data_left_ == 0) command_.clear();
        return;
    }
    command_.push_back(byte);
    // The operand count is looked up from the opcode on every byte until the command is complete.
    const int operands = operand_count(command_[0]);
    if (operands < 0) {
        // Only the unknown opcode is used up; the next byte starts a new command.
        answer({kBadCommand, command_[0]});
        command_.clear();
    } else if (command_.size() == static_cast<size_t>(operands) + 1) {
        execute();
        // A clock-out command keeps command_ so its data bytes can still read the bit order from
        // the opcode.
        if (data_left_ == 0) command_.clear();
    }
}

void MpsseEngine::execute() {
    // The operands hold the length minus one: 0x00 0x00 means 1 byte and 0xFF 0xFF means 65536.
    const auto length = [&] { return (uint32_t{command_[2]} << 8 | command_[1]) + 1; };
    if (clocks_out(command_[0])) {
        // The data comes in the following bytes, and take() handles it.
        data_left_ = length();
        return;
    }
    switch (command_[0]) {
        case kInMsbRising:
        case kInMsbFalling:
            clock_in(length());
            break;
        case kSetLowPins:
            set_low(command_[1], command_[2]);
            break;
        case kSetHighPins:
            set_high(command_[1], command_[2]);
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
        // Includes the clock divisor, send-immediate and the divide-by-5, three-phase and adaptive
        // switches.
        default:  // clock set-up and flush requests: accepted, no effect on the model
            break;
    }
}

void MpsseEngine::clock_out(uint8_t byte) {
    // With no wiring, clocked-out bytes go nowhere.
    if (wiring_) wiring_->clock_byte(byte, true);
}

void MpsseEngine::clock_in(uint32_t count) {
    // The data output holds its level while the bits come in; in loopback that is what they read.
    const uint8_t held = (levels(low_value_, low_direction_) & kDataOutPin) ? 0xFF : 0x00;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t in = wiring_ ? wiring_->clock_byte(held, false) : 0xFF;
        // Each byte is a separate answer, so once output_ is full the later bytes are dropped one
        // by one.
        answer({loopback_ ? held : in});
    }
}

uint8_t MpsseEngine::low_pins() const {
    const uint8_t own = levels(low_value_, low_direction_);
    if (!wiring_) return own;
    // Pins the board drives and the engine does not drive as outputs read the board's level; the
    // engine's own outputs win. With direction 0x0B and the board driving 0x30 at levels 0x10, bit
    // 4 reads 1 and bit 5 reads 0.
    const auto board = static_cast<uint8_t>(wiring_->driven_low_pins() & ~low_direction_);
    return static_cast<uint8_t>((own & ~board) | (wiring_->low_pin_levels() & board));
}

void MpsseEngine::set_low(uint8_t value, uint8_t direction) {
    // Levels are taken before storing the new ones, so the wiring sees both sides of each change.
    const uint8_t before = levels(low_value_, low_direction_);
    low_value_ = value;
    low_direction_ = direction;
    if (wiring_) wiring_->low_pins_changed(before, levels(value, direction));
}

void MpsseEngine::set_high(uint8_t value, uint8_t direction) {
    const uint8_t before = high_pins();
    high_value_ = value;
    high_direction_ = direction;
    if (wiring_) wiring_->high_pins_changed(before, high_pins());
}

void MpsseEngine::answer(std::initializer_list<uint8_t> bytes) {
    // An answer that does not fit is dropped whole, never split.
    if (output_.size() + bytes.size() > kOutputBytes) return;
    output_.insert(output_.end(), bytes.begin(), bytes.end());
}

// The mode is ignored, so answers already queued drain even after MPSSE mode is left.
size_t MpsseEngine::to_host(uint8_t, std::span<uint8_t> room) {
    const size_t n = std::min(room.size(), output_.size());
    std::copy_n(output_.begin(), n, room.begin());
    output_.erase(output_.begin(), output_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void MpsseEngine::reset() {
    command_.clear();
    data_left_ = 0;
    output_.clear();
    loopback_ = false;
    // With every direction 0, all pins read as inputs pulled high. The wiring stays attached and
    // is not told of this change.
    low_value_ = low_direction_ = high_value_ = high_direction_ = 0;
}

}  // namespace ksim
