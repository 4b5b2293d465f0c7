// Reading a whole text file the user named (a configuration or an arguments file). Only a
// regular file is read, and opening never waits: a plain open of a FIFO without a writer blocks
// for ever, and a directory reads as an empty file.
#pragma once

#include <string>

namespace velk {

struct TextFile {
    enum Status { read, missing, directory, not_regular, unreadable };
    Status status;
    std::string text;  // the whole content when read
};

TextFile read_text_file(const std::string& path);

}  // namespace velk
