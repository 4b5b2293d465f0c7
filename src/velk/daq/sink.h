// The single output of the acquisition commands: nothing, standard output, or a file that is
// split into numbered pieces (path, path.0, path.1, ...) once it would reach a size limit.
// Every write and close is checked: the first failure throws "Cannot write <path>: <reason>".
#pragma once

#include <cstdint>
#include <streambuf>
#include <string>

#include "velk/daq/output_file.h"

class Sink {
  public:
    static constexpr uint64_t default_max_file_size = 512ull << 20;

    // When a file output loses what it held: at once, or at truncate_file(), so that a command
    // can open all its outputs, and check what else it must, before it empties any of them.
    enum class Truncation { at_open, later };

    Sink() = default;
    explicit Sink(uint64_t max_file_size) : max_file_size(max_file_size) {}
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;

    // Returns 0 for no output (empty path), 1 for standard output ("-"), 2 for a file.
    int open(std::string path, Truncation truncation = Truncation::at_open);
    // A file without a log line, for raw dumps.
    void open_file(std::string path, Truncation truncation = Truncation::at_open);
    // Pieces of at most this many bytes from the next open on.
    void set_max_file_size(uint64_t bytes) { max_file_size = bytes; }
    // Empties a file opened with Truncation::later; nothing for other outputs.
    void truncate_file();

    unsigned write(const void* data, unsigned n);
    unsigned write(const std::string& text);
    // One line "0xHH" per byte; returns the characters written (5 per byte).
    unsigned write_hex(const unsigned char* data, unsigned n);
    // Closes the file, or flushes the standard output; later writes go nowhere.
    void close();

  private:
    // Moves to the next numbered piece when k more bytes would reach the limit.
    void check_size(uint64_t k);
    void put(const char* data, size_t n);

    std::streambuf* standard_output = nullptr;
    OutputFile file;
    std::string base_path;
    uint64_t max_file_size = default_max_file_size;
    uint64_t written = 0;
    uint64_t file_index = 0;
};
