// Numbers typed by people and tests: decimal or 0x-hex, nothing else on the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ksim {

std::optional<uint64_t> parse_text_number(const std::string& text);

}  // namespace ksim
