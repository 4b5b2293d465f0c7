// The DAQ frame decoder fed by the board: any layout, any bytes, in any chunk sizes. Input: the
// number of writers (255 stands for 257), each writer's bits (signed byte), the frames between
// checkpoints (signed 16 bits), a flags byte (bit 0: a well-formed stream; exactly 2: the
// stream 400 times over, which overruns the ring), the number of chunk sizes and the sizes
// (16 bits each), then the stream; for a well-formed stream: its first byte, the number of
// intervals, and per frame its writer and value (a byte, 8 bytes). Either the layout is
// refused, or:
// - every delivered value belongs to a writer of the layout and fits its bits;
// - every byte received is counted once: the stream's first byte, a delivered frame or
//   checkpoint, a discarded byte, or one still being decoded (fewer than the ring holds);
// - a well-formed stream (built here bit by bit from the input's values) is delivered whole and
//   in order, without an error, however it is cut into chunks.
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "velk/daq/event_decoder.h"

namespace {

struct Batch {
    int writer;
    std::vector<uint64_t> values;
    bool operator==(const Batch&) const = default;
};

struct Layout {
    std::vector<int> bits;
    int frames_between_checks;
    int header;
};

// The decoder's own limits, stated independently of its checks.
bool decodable(const Layout& l) {
    if (l.bits.empty() || l.bits.size() > 256) return false;
    if (l.frames_between_checks < 1 || l.frames_between_checks > 256) return false;
    for (int b : l.bits)
        if (b < 1 || b + l.header > 64) return false;
    return true;
}

int span_of(const Layout& l, int writer) { return (l.header + l.bits[writer] + 7) / 8; }

// Frames written most significant bit first: the writer id in the header bits, then the value,
// padding to the byte.
class StreamWriter {
  public:
    explicit StreamWriter(const Layout& l, uint8_t lead) : layout(l) { bytes.push_back(lead); }
    void frame(int writer, uint64_t value) {
        std::vector<bool> b;
        for (int i = layout.header - 1; i >= 0; --i) b.push_back((writer >> i) & 1);
        for (int i = layout.bits[writer] - 1; i >= 0; --i) b.push_back((value >> i) & 1);
        while (b.size() % 8 != 0) b.push_back(false);
        for (size_t i = 0; i < b.size(); i += 8) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) byte = static_cast<uint8_t>(byte << 1 | b[i + k]);
            bytes.push_back(byte);
        }
    }
    void checkpoint() { bytes.push_back(EventDecoder::checkpoint_byte); }
    const Layout& layout;
    std::vector<uint8_t> bytes;
};

Layout read_layout(fuzz::ByteReader& in) {
    Layout l;
    int writers = in.byte();
    if (writers == 255) writers = 257;
    for (int i = 0; i < writers; ++i) l.bits.push_back(static_cast<int8_t>(in.byte()));
    l.frames_between_checks = static_cast<int16_t>(in.number(2));
    l.header = writers > 0 ? static_cast<int>(std::ceil(std::log2(writers))) : 0;
    return l;
}

// A well-formed stream of whole intervals; `expected` gets what the decoder must deliver.
std::vector<uint8_t> well_formed(fuzz::ByteReader& in, const Layout& l,
                                 std::vector<Batch>& expected) {
    StreamWriter out(l, in.byte());
    const int intervals = in.byte() % 5;
    const int frames = 16 * l.frames_between_checks;
    const int writers = static_cast<int>(l.bits.size());
    for (int i = 0; i < intervals; ++i) {
        std::vector<Batch> interval;
        for (int w = 0; w < writers; ++w) interval.push_back({w, {}});
        for (int f = 0; f < frames; ++f) {
            const int w = in.byte() % writers;
            const int bits = l.bits[w];
            const uint64_t value = in.number(8) & (bits >= 64 ? ~0ull : (1ull << bits) - 1);
            out.frame(w, value);
            interval[w].values.push_back(value);
        }
        out.checkpoint();
        for (Batch& b : interval)
            if (!b.values.empty()) expected.push_back(std::move(b));
    }
    return out.bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::ByteReader in(data, size);
    const Layout layout = read_layout(in);
    std::unique_ptr<EventDecoder> decoder;
    try {
        decoder =
            std::make_unique<EventDecoder>(nullptr, layout.bits, layout.frames_between_checks);
    } catch (const std::string&) {
        fuzz::check(!decodable(layout), "a layout the decoder can hold is refused");
        return 0;
    }
    fuzz::check(decodable(layout), "a layout beyond the decoder's limits is taken");

    const uint8_t flags = in.byte();
    const bool clean = (flags & 1) != 0;
    const int copies = flags == 2 ? 400 : 1;
    std::vector<size_t> chunks;
    for (int i = in.byte() % 16; i > 0; --i) chunks.push_back(std::max<size_t>(in.number(2), 1));
    std::vector<Batch> expected;
    std::vector<uint8_t> stream;
    if (clean) {
        stream = well_formed(in, layout, expected);
    } else {
        const std::span<const uint8_t> rest = in.rest();
        stream.assign(rest.begin(), rest.end());
    }

    std::mutex m;
    std::vector<Batch> delivered;
    uint64_t frame_bytes = 0;
    decoder->async_decode([&](int writer, int count, uint64_t* values) {
        fuzz::check(writer >= 0 && writer < static_cast<int>(layout.bits.size()),
                    "a value of writer " + std::to_string(writer) + " is delivered");
        fuzz::check(count >= 1 && count <= WriterBatch::capacity, "a batch of a wrong count");
        const int bits = layout.bits[writer];
        for (int i = 0; i < count; ++i)
            fuzz::check(bits >= 64 || values[i] >> bits == 0,
                        "a value wider than its writer's " + std::to_string(bits) + " bits");
        std::lock_guard guard(m);
        frame_bytes += uint64_t(count) * static_cast<uint64_t>(span_of(layout, writer));
        delivered.push_back({writer, std::vector<uint64_t>(values, values + count)});
    });
    for (int copy = 0; copy < copies; ++copy) {
        size_t at = 0;
        for (size_t c = 0; at < stream.size(); ++c) {
            const size_t n = std::min(chunks.empty() ? stream.size() : chunks[c % chunks.size()],
                                      stream.size() - at);
            decoder->receive_data(stream.data() + at, static_cast<DWORD>(n));
            at += n;
        }
    }
    const uint64_t committed = decoder->get_committed_events();
    const uint64_t emitted = decoder->stop_after_events(committed);
    fuzz::check(emitted == committed, "committed values are not all delivered");

    const uint64_t total = decoder->get_total_bytes();
    fuzz::check(total == stream.size() * copies, "total bytes differ from the bytes fed");
    const uint64_t accounted = (total > 0 ? 1 : 0) + frame_bytes + decoder->get_intervals() +
                               decoder->get_discarded_bytes();
    fuzz::check(accounted <= total && total - accounted < EventDecoder::ring_size,
                "bytes counted twice or lost: total " + std::to_string(total) + ", accounted " +
                    std::to_string(accounted) + " (discarded " +
                    std::to_string(decoder->get_discarded_bytes()) + ")");
    if (clean) {
        fuzz::check(delivered == expected, "a well-formed stream is not delivered as written");
        fuzz::check(decoder->get_errors() == 0 && accounted == total,
                    "a well-formed stream counts errors or leaves bytes undecoded");
    }
    return 0;
}
