/*
 * Reads every ASIC register into the parameter model and shows it as configuration text, in hex
 * unless -D is given. The text goes to the log, or to the -o file instead. With -m, the loop-back
 * word is parsed before the board is opened, and a raw SPI map read using that word runs before
 * the configuration is shown.
 */
#include "kestrelix/cmd/show_config_cmd.h"

#include <easylogging++.h>

#include <cctype>

#include "velk/util/excerpt.h"

namespace po = boost::program_options;

namespace {

// The loop-back word is hexadecimal text; only its low 16 bits travel.
uint16_t loopback_data(const std::string& text) {
    size_t used = 0;
    unsigned long long value = 0;
    try {
        // Base-16 parse; `used` reports how many characters were consumed, so trailing junk such
        // as "3fz" is caught below.
        value = std::stoull(text, &used, 16);
    } catch (const std::logic_error&) {
        // std::invalid_argument and std::out_of_range both derive from std::logic_error, so
        // non-hex text and values too large for unsigned long long end up here too.
        used = 0;
    }
    // The first-character check refuses what stoull would skip or accept, such as leading spaces
    // or a sign.
    if (used != text.size() || used == 0 || !std::isxdigit(static_cast<unsigned char>(text[0])))
        throw "Loop-back word '" + velk::excerpt(text) + "' is not hexadecimal";
    // Only the low 16 bits are kept: "12345" becomes 0x2345.
    return static_cast<uint16_t>(value & 0xFFFF);
}

}  // namespace

po::options_description KestrelixShowConfigCmd::options() {
    po::options_description desc("Show config command options", command_line_length,
                                 min_description_length);
    desc.add_options()("spi_loopback_word,w", po::value<std::string>(&spi_loopback_word),
                       "Tests a specific hex loopback word to be read at SPI @0xFF. Ex: 3fe0")(
        "dump_config_file,o", po::value<std::string>(&dump_config_file),
        "Dump current configuration to the specified file")(
        "map,m", po::value<bool>(&map)->default_value(false)->implicit_value(true),
        "Gets the SPI bit map of the ASIC. For debugging purposes")(
        "dec,D", po::value<bool>(&dec)->default_value(false)->implicit_value(true),
        "Show values in decimal");
    return desc;
}

void KestrelixShowConfigCmd::validateOptions(po::variables_map&) {
    // Gives -m a fixed default word when -w is absent; the word is parsed only when -m is set.
    if (spi_loopback_word.empty()) spi_loopback_word = "caca";
}

void KestrelixShowConfigCmd::execute_command() {
    // Checked before any board traffic, so a bad word costs nothing.
    const uint16_t loopback = map ? loopback_data(spi_loopback_word) : 0;
    kboard = std::make_unique<KestrelixBoard>(get_board());
    VelkParams& params = kboard->get_params();
    params.read_from_spi();
    // Hex output is the default; -D switches the model's text to decimal.
    params.set_hex_output(!dec);
    if (map) {
        LOG(INFO) << "";
        LOG(INFO) << "Dumping TARVO SPI address bit map...";
        LOG(INFO) << "";
        kboard->get_spi_master().read_any_spi_reg_addr(loopback);
    }
    if (!dump_config_file.empty()) {
        params.save_to_file(dump_config_file);
    } else {
        const std::string text = params.to_string();
        LOG(INFO) << text;
    }
    kboard.reset();
}
