// The ASIC configuration file (`kstx config -f FILE`): whatever the file holds, it is either
// refused with a message or read whole; a file that reads loads the same through both readers,
// and written back (hexadecimal or decimal) it loads again to the same registers.
#include <map>
#include <string>

#include "fuzz_input.h"
#include "kestrelix/kestrelix_board.h"
#include "velk/core/velk_params.h"

namespace {

VelkParams asic_params() {
    VelkParams params(VelkSPI{}, KestrelixBoard::asic_register_width);
    KestrelixBoard::define_asic_params(params);
    return params;
}

// The registers after loading `path`; the refusal's message when it is refused.
std::map<uint8_t, uint64_t> loaded(const std::string& path, std::string& refusal) {
    VelkParams params = asic_params();
    try {
        params.load_from_file(path);
    } catch (const std::string& message) {
        refusal = message;
    }
    return params.bank_values();
}

void check_round_trip(VelkParams& params, bool hex) {
    params.set_hex_output(hex);
    fuzz::MemoryFile written;
    params.save_to_file(written.path());
    std::string refusal;
    const auto again = loaded(written.path(), refusal);
    fuzz::check(refusal.empty(), "a written configuration is refused: " + refusal +
                                     "\n--- written:\n" + written.content());
    fuzz::check(again == params.bank_values(),
                std::string("a written configuration loads to other registers (") +
                    (hex ? "hex" : "dec") + ")");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::MemoryFile file(fuzz::text_of(data, size));
    VelkParams params = asic_params();
    std::vector<VelkParams::Setting> settings;
    try {
        settings = params.read_settings(file.path());
    } catch (const std::string& message) {
        // The message quotes at most the start of a long name or value.
        fuzz::check(message.size() < 400, "an unreadable refusal: " + message.substr(0, 400));
        std::string refusal;
        loaded(file.path(), refusal);
        fuzz::check(!refusal.empty(), "load_from_file takes a file read_settings refuses");
        return 0;
    }
    params.apply(settings);
    std::string refusal;
    fuzz::check(loaded(file.path(), refusal) == params.bank_values() && refusal.empty(),
                "load_from_file and read_settings + apply disagree: " + refusal);
    // Every parameter holds a value of its width.
    for (const std::string& name : params.param_names()) {
        const unsigned width = params.get_width(name);
        fuzz::check(width >= 16 || params.get_value(name) >> width == 0,
                    name + " holds a value wider than its field");
    }
    check_round_trip(params, true);
    check_round_trip(params, false);
    return 0;
}
