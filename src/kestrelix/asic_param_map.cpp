// The Kestrelix ASIC parameter map, in definition order: the order of the configuration text.
#include <string>
#include <vector>

#include "kestrelix/kestrelix_board.h"

namespace {

// How an entry becomes parameters: each of the three channel kinds defines one parameter per
// channel, named by channel_param, and every other kind defines exactly one.
enum class Kind {
    simple,
    read_only,
    // reg, offset and width are unused here; in the map both children come before the composed
    // entry.
    composed,      // children named in msb / lsb
    // reg is unused, because the channel number is the register. Vanode (bits 7..15), IthCh (bits
    // 1..6) and !OE (bit 0) together fill bits 0..15 of each channel's register.
    channel_bank,  // one per channel, in bank ch
    // Example with ITRGthCh (0x10, offset 10, width 6): channel 0 is bits 10..15 of 0x10, channel
    // 1 bits 4..9 of 0x10, channel 2 bits 10..15 of 0x11, and channel 5 bits 4..9 of 0x12.
    channel_pair,  // one per channel, two channels per bank from `reg` on: even high, odd low
    // offset is unused, because the channel number is the bit; EnergyOutEn[5] is bit 5 of register
    // 0x24.
    channel_bit,   // one per channel, bit ch of bank `reg`
};

struct Entry {
    const char* name;
    Kind kind;
    uint8_t reg;
    uint8_t offset;  // for channel_pair: the even channel's offset; the odd one's is 6 lower
    uint8_t width;
    // msb and lsb are the names of the children and are set only for composed entries.
    const char* msb = nullptr;
    const char* lsb = nullptr;
    // Text registered with add_comment under the entry's name before the entry is defined; in this
    // map only !EHLT carries one.
    const char* comment = nullptr;
};

// Built on the first call and kept for the rest of the run; a function-local static is initialised
// once even with concurrent callers.
const std::vector<Entry>& asic_map() {
    // Entries follow text order, not register order: VClip (0x19) and VinLim (0x1A) come before
    // IbITthCoarse (0x19) and IbTRGthCoarse (0x1A). A simple field takes bits offset ..
    // offset+width-1, so VClip is bits 7..15 of 0x19 and IbITthCoarse bits 1..6.
    static const std::vector<Entry> map = {
        {"Vanode", Kind::channel_bank, 0, 7, 9},
        {"IthCh", Kind::channel_bank, 0, 1, 6},
        {"!OE", Kind::channel_bank, 0, 0, 1},
        {"ITRGthCh", Kind::channel_pair, 0x10, 10, 6},
        {"CFBBPF", Kind::simple, 0x10, 0, 4},
        {"CFBTIA", Kind::simple, 0x11, 0, 4},
        {"CapPZ", Kind::simple, 0x12, 0, 4},
        {"RL", Kind::simple, 0x13, 2, 2},
        {"ResPZ_MSB", Kind::simple, 0x13, 0, 2},
        {"ResPZ_LSB", Kind::simple, 0x14, 0, 4},
        {"G", Kind::simple, 0x15, 2, 2},
        {"CapComp", Kind::simple, 0x15, 0, 2},
        {"CalibChSel", Kind::simple, 0x16, 0, 4},
        {"CalibEn", Kind::simple, 0x17, 1, 1},
        {"THMode", Kind::simple, 0x17, 0, 1},
        {"ResPZ", Kind::composed, 0, 0, 0, "ResPZ_MSB", "ResPZ_LSB"},
        {"IbiasIn", Kind::simple, 0x18, 12, 4},
        {"IbiasFB", Kind::simple, 0x18, 8, 4},
        {"VbOTAb", Kind::simple, 0x18, 4, 4},
        {"IbOTAbDCFB", Kind::simple, 0x18, 0, 4},
        {"VClip", Kind::simple, 0x19, 7, 9},
        {"VinLim", Kind::simple, 0x1A, 7, 9},
        {"IbITthCoarse", Kind::simple, 0x19, 1, 6},
        {"IbTRGthCoarse", Kind::simple, 0x1A, 1, 6},
        {"IbOTAKrum", Kind::simple, 0x1B, 12, 4},
        {"IbEComp", Kind::simple, 0x1B, 8, 4},
        {"IboffBPF", Kind::simple, 0x1B, 4, 4},
        {"IboffTIA", Kind::simple, 0x1B, 0, 4},
        {"Vbl", Kind::simple, 0x1C, 7, 9},
        {"IbDschgPDH", Kind::simple, 0x1C, 3, 4},
        {"VbOTAEsh_MSB", Kind::simple, 0x1C, 1, 2},
        {"VthPD", Kind::simple, 0x1D, 7, 9},
        {"IbPDH", Kind::simple, 0x1D, 3, 4},
        {"VbOTAEsh_LSB", Kind::simple, 0x1D, 1, 2},
        {"VbOTAEsh", Kind::composed, 0, 0, 0, "VbOTAEsh_MSB", "VbOTAEsh_LSB"},
        {"enPDVComp", Kind::simple, 0x1E, 15, 1},
        {"RampGenEn", Kind::simple, 0x1E, 14, 1},
        {"CTCap", Kind::simple, 0x1E, 12, 2},
        {"MonoPWRst", Kind::simple, 0x1E, 8, 4},
        {"MonoPWArmed", Kind::simple, 0x1E, 4, 4},
        {"MonoPWShTimer", Kind::simple, 0x1E, 0, 4},
        {"VthEoS", Kind::simple, 0x1F, 0, 9},
        {"VthSoC", Kind::simple, 0x20, 0, 9},
        {"VthEoC", Kind::simple, 0x21, 0, 9},
        {"ICTth", Kind::simple, 0x1F, 10, 6},
        {"CfbRampGen", Kind::simple, 0x20, 13, 3},
        {"IfbRampGen", Kind::simple, 0x20, 10, 3},
        {"TrgSel", Kind::simple, 0x21, 14, 2},
        {"FDBGE", Kind::simple, 0x22, 10, 1},
        {"FDBGR", Kind::simple, 0x22, 9, 1},
        {"FDBGEC", Kind::simple, 0x22, 8, 1},
        {"FDBGRC", Kind::simple, 0x22, 7, 1},
        {"FDBGRS", Kind::simple, 0x22, 6, 1},
        {"FDBGDPC", Kind::simple, 0x22, 5, 1},
        {"!FPRBE", Kind::simple, 0x22, 4, 1},
        {"FPRBSel", Kind::simple, 0x22, 0, 4},
        {"!EHLT", Kind::simple, 0x23, 15, 1, nullptr, nullptr, "\n IO Configuration Registers:\n"},
        {"!ELLT", Kind::simple, 0x23, 14, 1},
        {"TLVCS", Kind::simple, 0x23, 12, 2},
        {"TLVE", Kind::simple, 0x23, 11, 1},
        {"MonE", Kind::simple, 0x23, 9, 1},
        {"MonPnS", Kind::simple, 0x23, 8, 1},
        {"MonChSel", Kind::simple, 0x23, 4, 4},
        {"MonSlewRate", Kind::simple, 0x23, 0, 4},
        {"EnergyOutEn", Kind::channel_bit, 0x24, 0, 1},
        {"TimeOutEn", Kind::channel_bit, 0x25, 0, 1},
        {"AsicVersion", Kind::read_only, 0x26, 0, 4},
    };
    return map;
}

}  // namespace

// For example, channel_param("IthCh", 3) gives "IthCh[3]".
std::string KestrelixBoard::channel_param(const std::string& family, int ch) {
    return family + "[" + std::to_string(ch) + "]";
}

// Defines every map entry on params in map order. Channel entries expand to channels 0 ..
// channels-1 in turn, so all of one family's channels are defined before the next entry.
void KestrelixBoard::define_asic_params(VelkParams& params) {
    for (const Entry& e : asic_map()) {
        if (e.comment != nullptr) params.add_comment(e.name, e.comment);
        switch (e.kind) {
            case Kind::simple:
                params.defineParam(e.name, e.reg, e.offset, e.width);
                break;
            case Kind::read_only:
                params.defineROParam(e.name, e.reg, e.offset, e.width);
                break;
            case Kind::composed:
                params.defineComposedParam(e.name, e.msb, e.lsb);
                break;
            case Kind::channel_bank:
                // The channel number, cast to uint8_t, is used as the register address.
                for (int ch = 0; ch < channels; ++ch)
                    params.defineParam(channel_param(e.name, ch), static_cast<uint8_t>(ch),
                                       e.offset, e.width);
                break;
            case Kind::channel_pair:
                // ch / 2 picks the register after reg, and ch % 2 picks the high (even) or low
                // (odd) field within it.
                for (int ch = 0; ch < channels; ++ch)
                    params.defineParam(
                        channel_param(e.name, ch), static_cast<uint8_t>(e.reg + ch / 2),
                        static_cast<uint8_t>(ch % 2 == 0 ? e.offset : e.offset - 6), e.width);
                break;
            case Kind::channel_bit:
                for (int ch = 0; ch < channels; ++ch)
                    params.defineParam(channel_param(e.name, ch), e.reg, static_cast<uint8_t>(ch),
                                       e.width);
                break;
        }
    }
}
