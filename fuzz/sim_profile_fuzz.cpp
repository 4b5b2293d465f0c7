// kstx-sim's profile files (`--profile FILE`): whatever the file holds, it is refused with a
// message naming the file and the line, or read; a profile that reads, written back by the
// profile writer, reads again to the same profile.
#include <stdexcept>
#include <string>

#include "fuzz_input.h"
#include "profile/profile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string origin = "fuzz.profile";
    ksim::BoardProfile profile;
    try {
        profile = ksim::parse_profile_text(std::string(fuzz::text_of(data, size)), origin);
    } catch (const std::runtime_error& e) {
        fuzz::check(std::string(e.what()).rfind(origin + ":", 0) == 0,
                    std::string("a refusal that names no file and line: ") + e.what());
        return 0;
    }
    std::string written;
    try {
        written = ksim::profile_text(profile);
    } catch (const std::runtime_error& e) {
        fuzz::fail(std::string("a profile that reads cannot be written: ") + e.what());
    }
    ksim::BoardProfile again;
    try {
        again = ksim::parse_profile_text(written, origin);
    } catch (const std::runtime_error& e) {
        fuzz::fail(std::string("a written profile is refused: ") + e.what() + "\n--- written:\n" +
                   written);
    }
    fuzz::check(again == profile, "a written profile reads back different:\n" + written);
    return 0;
}
