// SHA-256 of a file, so that a run's record names exactly the calibration it used.
#pragma once

#include <optional>
#include <string>

namespace velk {

// The digest of the bytes given, as 64 lowercase hexadecimal digits.
std::string sha256_hex(const std::string& bytes);
// The digest of the file's contents; nothing when the file cannot be read.
std::optional<std::string> file_sha256_hex(const std::string& path);

}  // namespace velk
