/*
 * Parses interface A's byte stream into requests and runs them. feed collects bytes into request_
 * until request_length reports the full size. execute then dispatches on the high nibble to the
 * register files, the SPI bus, the string table or the fast commands, and answers through the
 * ReplySink. The application and the extensions hear of writes, reads and fast commands as they
 * happen; each executed request is logged, and its entry labels its reply.
 */
#include "core/core_model.h"

namespace ksim {

namespace {

// SPI masters are numbered from 2; with spi_masters_ = 3, masters 2, 3 and 4 exist.
constexpr uint8_t kFirstSpiMaster = 2;
constexpr uint8_t kCounterRequest = 0x0F;
constexpr uint8_t kLastStringRequest = 0x04;

enum Operation : uint8_t {
    kSingleByte = 0x0,
    kFastInternal = 0x3,
    kFastUser = 0x4,
    kWriteInternal = 0x5,
    kWriteUser = 0x6,
    kSpiTransfer = 0x7,
    kReadInternal = 0x8,
    kReadUser = 0x9,
};

uint8_t operation(uint8_t command) { return command >> 4; }
uint8_t low_nibble(uint8_t command) { return command & 0x0F; }

}  // namespace

CoreModel::CoreModel(const BoardProfile& p, SpiSlave& spi)
    : strings_{p.firmware_id, p.build, p.date, p.git_version, p.device_name},
      spi_masters_(p.spi_masters),
      spi_word_bytes_(p.spi_word_bytes),
      spi_(spi),
      internal_(p) {}

bool CoreModel::is_spi_master(uint8_t master) const {
    return master >= kFirstSpiMaster && master < kFirstSpiMaster + spi_masters_;
}

bool CoreModel::starts_request(uint8_t byte) const {
    switch (operation(byte)) {
        case kSingleByte:
        case kFastInternal:
        case kFastUser:
        case kWriteInternal:
        case kWriteUser:
        case kReadInternal:
        case kReadUser:
            return true;
        case kSpiTransfer:
            // An SPI command to a master that does not exist is dropped like an unknown byte.
            return is_spi_master(low_nibble(byte));
        default:
            return false;
    }
}

std::optional<size_t> CoreModel::request_length() const {
    const size_t have = request_.size();
    // Only called with request_ non-empty; returns nullopt until the count byte needed for the
    // size has arrived.
    switch (operation(request_[0])) {
        case kSingleByte:
            return 1;
        case kFastInternal:
        case kFastUser:
            return 2;
        case kWriteInternal:
            if (have < 2) return std::nullopt;
            // Each internal write is an address and a value byte: a count of 3 makes 2 + 6 = 8
            // bytes.
            return 2 + 2 * size_t{request_[1]};
        case kWriteUser:
            if (have < 2) return std::nullopt;
            // Each user write is an address and a 16-bit value, high byte first: a count of 2
            // makes 2 + 6 = 8 bytes.
            return 2 + 3 * size_t{request_[1]};
        case kSpiTransfer:
            if (have < 3) return std::nullopt;
            // Byte 2 counts words: 4 words of 3 bytes make 3 + 12 = 15 bytes.
            return 3 + size_t{request_[2]} * spi_word_bytes_;
        default:  // the register reads
            if (have < 2) return std::nullopt;
            return 2 + size_t{request_[1]};
    }
}

void CoreModel::feed(std::span<const uint8_t> bytes, ReplySink& out) {
    for (const uint8_t byte : bytes) {
        // Only a request's first byte is checked; once one has started, every byte belongs to it
        // until its length is reached.
        if (request_.empty() && !starts_request(byte)) {
            ++unknown_bytes_;
            continue;
        }
        request_.push_back(byte);
        const auto length = request_length();
        // The length stays unknown until the count byte arrives, so a request split across writes
        // resumes where it stopped.
        if (length && request_.size() == *length) {
            execute(out);
            request_.clear();
        }
    }
}

void CoreModel::execute(ReplySink& out) {
    const uint8_t command = request_[0];
    // The second byte: a register count, a fast-command code or the SPI option byte.
    const uint8_t n = request_.size() > 1 ? request_[1] : 0;
    const uint8_t* body = request_.data() + 2;
    std::vector<uint8_t> reply;
    switch (operation(command)) {
        case kSingleByte:
            if (command == kCounterRequest) {
                log_request("counter");
                ++counter_;
                // The counter is a uint8_t, so after 255 it wraps to 0.
                reply = {kCounterRequest, counter_};
                out.reply(request_entry_, reply);
            } else {
                answer_string(command, out);
            }
            return;
        case kFastInternal:
        case kFastUser:
            run_fast_command(operation(command) == kFastInternal, n, out);
            return;
        case kWriteInternal:
            log_request("write-internal " + std::to_string(n));
            for (size_t i = 0; i < n; ++i) {
                internal_.write(body[2 * i], body[2 * i + 1]);
                // Extensions see each write right after the register file took it, so a later pair
                // in the same request sees its effects.
                for (CoreExtension* e : extensions_) e->written(body[2 * i], internal_);
            }
            return;
        case kWriteUser:
            log_request("write-user " + std::to_string(n));
            for (size_t i = 0; i < n; ++i) {
                user_[body[3 * i]] = static_cast<uint16_t>(body[3 * i + 1] << 8 | body[3 * i + 2]);
                if (app_) app_->written(body[3 * i], user_);
            }
            return;
        case kSpiTransfer: {
            const uint8_t count = request_[2];
            log_request("spi " + std::to_string(low_nibble(command)) + " " + std::to_string(count));
            if (count == 0) return;
            reply.resize(size_t{count} * spi_word_bytes_);
            // The option byte n goes to the slave with the payload after the 3-byte header; the
            // reply buffer holds as many bytes as were sent.
            spi_.transfer(low_nibble(command), n, std::span(request_).subspan(3), reply);
            out.reply(request_entry_, reply);
            return;
        }
        case kReadInternal:
            log_request("read-internal " + std::to_string(n));
            for (size_t i = 0; i < n; ++i) {
                for (CoreExtension* e : extensions_) e->read(body[i], internal_);
                reply.push_back(internal_.read(body[i]));
            }
            break;
        default:  // kReadUser
            log_request("read-user " + std::to_string(n));
            for (size_t i = 0; i < n; ++i) {
                // Each value returns high byte first; without an application the stored value is
                // read back.
                const uint16_t value = app_ ? app_->read(body[i], user_) : user_[body[i]];
                reply.push_back(static_cast<uint8_t>(value >> 8));
                reply.push_back(static_cast<uint8_t>(value & 0xFF));
            }
            break;
    }
    // Writes leave reply empty and send nothing; reads of count 0 send nothing either.
    if (!reply.empty()) out.reply(request_entry_, reply);
}

void CoreModel::answer_string(uint8_t k, ReplySink& out) {
    log_request("string " + std::to_string(k));
    std::vector<uint8_t> reply{0};
    // Indexes 0 to 4 answer with a length byte and the string; any other single-byte command gets
    // a lone 0.
    if (k <= kLastStringRequest) {
        const std::string& s = strings_[k];
        reply[0] = static_cast<uint8_t>(s.size());
        reply.insert(reply.end(), s.begin(), s.end());
    }
    out.reply(request_entry_, reply);
}

void CoreModel::run_fast_command(bool internal, uint8_t code, ReplySink& out) {
    const bool daq_was_enabled = daq_enabled_;
    log_request((internal ? "fast-internal " : "fast-user ") + std::to_string(code));
    fast_log_.push_back({internal, code});
    if (fast_log_.size() > kMaxLogEntries) fast_log_.pop_front();
    if (!internal) {  // user fast commands belong to the application
        if (app_) app_->fast_command(code, user_);
        return;
    }
    switch (code) {
        case kClearConfiguration:
            internal_.clear_configuration();
            break;
        case kFpgaReset:
            power_on();
            // The FPGA reset also drops replies not yet handed to the FTDI chip.
            out.drop_unsent();
            break;
        case kVelkReset:
            daq_enabled_ = false;
            break;
        case kUserReset:
            user_.fill(0);
            if (app_) app_->reset(user_);
            break;
        case kFtdiReset:
            out.drop_unsent();
            break;
        case kDaqEnable:
            daq_enabled_ = true;
            // Captures internal register 9 at the moment of enabling; later writes to it do not
            // change daq_value_.
            daq_value_ = internal_.read(9);
            break;
        case kDaqDisable:
            daq_enabled_ = false;
            break;
        default:  // PLL steps and the TDC coarse counter reset belong to the extensions
            break;
    }
    // Extensions already had reset() from power_on, so they do not see code 6 again.
    if (code == kFpgaReset) return;  // the extensions heard of it as a reset
    for (CoreExtension* e : extensions_) e->fast_command(code, internal_);
    // daq_started fires only on an off-to-on change and after every extension handled the command.
    if (daq_enabled_ && !daq_was_enabled) {
        for (CoreExtension* e : extensions_) e->daq_started();
    }
}

void CoreModel::power_on() {
    internal_.power_on();
    user_.fill(0);
    counter_ = 0;
    daq_enabled_ = false;
    daq_value_ = 0;
    for (CoreExtension* e : extensions_) e->reset(internal_);
}

void CoreModel::log_request(std::string entry) {
    request_entry_ = entry;
    request_log_.push_back(std::move(entry));
    if (request_log_.size() > kMaxLogEntries) request_log_.pop_front();
}

void CoreModel::clear_logs() {
    request_log_.clear();
    fast_log_.clear();
}

}  // namespace ksim
