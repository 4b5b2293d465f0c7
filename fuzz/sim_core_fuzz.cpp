// The FPGA core of kstx-sim parses the host's bytes one by one: a request may span writes, a
// write may hold several requests. Input: the number of SPI masters (0-14) and the SPI word
// size (1-8) of the profile, the number of write sizes and the sizes, then the bytes. However the
// bytes are cut into writes (as the input says, whole, or one by one), the core answers the same
// bytes to the same requests and ends in the same state, and every answer has the size its request
// asks for.
#include <span>
#include <string>
#include <vector>

#include "asic/asic_model.h"
#include "core/core_model.h"
#include "fuzz_input.h"
#include "profile/profile.h"

namespace {

struct Replies : ksim::ReplySink {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> got;
    int drops = 0;
    void reply(const std::string& request, std::span<const uint8_t> bytes) override {
        got.emplace_back(request, std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    void drop_unsent() override { ++drops; }
};

// What a run leaves: every answer and every state the host or a test can see.
struct Outcome {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> replies;
    int drops;
    std::vector<unsigned> registers;
    std::vector<std::string> log;
    uint64_t unknown;
    bool daq;
    bool operator==(const Outcome&) const = default;
};

Outcome run(const ksim::BoardProfile& profile, std::span<const uint8_t> bytes,
            const std::vector<size_t>& writes) {
    ksim::AsicModel asic;
    ksim::AsicSpiBus spi(asic, 2);
    ksim::CoreModel core(profile, spi);
    Replies out;
    size_t at = 0;
    for (size_t i = 0; at < bytes.size(); ++i) {
        const size_t n =
            std::min(writes.empty() ? bytes.size() : writes[i % writes.size()], bytes.size() - at);
        core.feed(bytes.subspan(at, n), out);
        at += n;
    }
    Outcome o{out.got,
              out.drops,
              {},
              {core.request_log().begin(), core.request_log().end()},
              core.unknown_bytes(),
              core.daq_enabled()};
    for (unsigned a = 0; a < 256; ++a) {
        o.registers.push_back(core.internal_registers().read(static_cast<uint8_t>(a)));
        o.registers.push_back(core.user_register(static_cast<uint8_t>(a)));
    }
    for (unsigned b = 0; b < ksim::AsicModel::kBanks; ++b)
        o.registers.push_back(asic.bank(static_cast<uint8_t>(b)));
    return o;
}

// The size of the answer to a request, from its log entry.
size_t expected_size(const std::string& entry, const ksim::BoardProfile& p) {
    const auto number = [&](size_t word) {
        size_t at = 0;
        for (size_t i = 0; i < word; ++i) at = entry.find(' ', at) + 1;
        return std::stoul(entry.substr(at));
    };
    if (entry == "counter") return 2;
    if (entry.rfind("read-internal ", 0) == 0) return number(1);
    if (entry.rfind("read-user ", 0) == 0) return 2 * number(1);
    if (entry.rfind("spi ", 0) == 0) return number(2) * p.spi_word_bytes;
    if (entry.rfind("string ", 0) == 0) {
        const std::string strings[] = {p.firmware_id, p.build, p.date, p.git_version,
                                       p.device_name};
        const size_t k = number(1);
        return 1 + (k < 5 ? strings[k].size() : 0);
    }
    fuzz::fail("an answer to a request that has none: " + entry);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    ksim::BoardProfile profile = *ksim::builtin_profile("default");
    profile.spi_masters = static_cast<uint8_t>(in.byte() % (ksim::kMaxSpiMasters + 1));
    profile.spi_word_bytes = static_cast<uint8_t>(in.byte() % 8 + 1);
    std::vector<size_t> writes;
    for (int i = in.byte() % 9; i > 0; --i) writes.push_back(in.byte() % 64 + 1);
    const std::span<const uint8_t> bytes = in.rest();

    const Outcome whole = run(profile, bytes, {});
    fuzz::check(run(profile, bytes, writes) == whole, "the core answers differently in pieces");
    fuzz::check(run(profile, bytes, {1}) == whole, "the core answers differently byte by byte");
    for (const auto& [entry, reply] : whole.replies)
        fuzz::check(reply.size() == expected_size(entry, profile),
                    "an answer of the wrong size to " + entry);
    return 0;
}
