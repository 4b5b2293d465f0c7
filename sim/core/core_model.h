// The FPGA core behind interface A: it parses the host's byte stream into requests one byte at a
// time (a request may span several writes, a write may hold several requests), executes them on
// its register files and answers through a ReplySink. Bytes that start no known request are
// dropped and counted. Not thread safe: the board's lock guards it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/core_extension.h"
#include "core/internal_registers.h"
#include "core/spi_bus.h"
#include "core/user_application.h"
#include "profile/profile.h"

namespace ksim {

// Where the core's answers go: towards the FTDI chip.
class ReplySink {
  public:
    virtual ~ReplySink() = default;
    // The complete answer to one request; request is its log entry, e.g. "read-internal 255".
    virtual void reply(const std::string& request, std::span<const uint8_t> bytes) = 0;
    // Drop whatever the core has produced but not yet handed to the FTDI chip.
    virtual void drop_unsent() = 0;
};

struct FastCommand {
    bool internal;  // internal (0x30) or user (0x40) fast command
    uint8_t code;
};

// Internal fast-command codes with an effect on the model.
enum InternalFastCommand : uint8_t {
    kClearConfiguration = 5,
    kFpgaReset = 6,
    kVelkReset = 7,
    kUserReset = 8,
    kFtdiReset = 9,
    kDaqEnable = 10,
    kDaqDisable = 11,
};

class CoreModel {
  public:
    // Logs keep the most recent entries only, so a long-running daemon stays bounded.
    static constexpr size_t kMaxLogEntries = 65536;

    CoreModel(const BoardProfile& profile, SpiSlave& spi);

    void feed(std::span<const uint8_t> bytes, ReplySink& out);

    // The application firmware that gives user registers and user fast commands their meaning;
    // without one they are plain storage. Not owned.
    void attach_application(UserApplication* app) { app_ = app; }
    // A block that gives internal registers and internal fast commands more meaning; several
    // may be attached. Not owned.
    void attach_extension(CoreExtension* extension) { extensions_.push_back(extension); }

    InternalRegisters& internal_registers() { return internal_; }
    uint16_t user_register(uint8_t addr) const { return user_[addr]; }
    void set_user_register(uint8_t addr, uint16_t value) { user_[addr] = value; }

    bool daq_enabled() const { return daq_enabled_; }
    uint8_t daq_value() const { return daq_value_; }
    uint64_t unknown_bytes() const { return unknown_bytes_; }

    const std::deque<std::string>& request_log() const { return request_log_; }
    const std::deque<FastCommand>& fast_command_log() const { return fast_log_; }
    void clear_logs();

  private:
    bool starts_request(uint8_t byte) const;
    bool is_spi_master(uint8_t master) const;
    // Full length of the request collected so far, once its header tells.
    std::optional<size_t> request_length() const;
    void execute(ReplySink& out);
    void answer_string(uint8_t k, ReplySink& out);
    void run_fast_command(bool internal, uint8_t code, ReplySink& out);
    void log_request(std::string entry);
    void power_on();

    std::array<std::string, 5> strings_;
    uint8_t spi_masters_;
    uint8_t spi_word_bytes_;
    SpiSlave& spi_;

    InternalRegisters internal_;
    UserApplication::Registers user_{};
    UserApplication* app_ = nullptr;
    std::vector<CoreExtension*> extensions_;
    uint8_t counter_ = 0;
    bool daq_enabled_ = false;
    uint8_t daq_value_ = 0;

    std::vector<uint8_t> request_;  // bytes of the request being parsed
    std::string request_entry_;     // log entry of the request being executed
    uint64_t unknown_bytes_ = 0;
    std::deque<std::string> request_log_;
    std::deque<FastCommand> fast_log_;
};

}  // namespace ksim
