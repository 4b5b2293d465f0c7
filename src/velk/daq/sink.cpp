/*
 * Routes every write to one output chosen by open: none, the standard output's stream buffer, or
 * an OutputFile that check_size rolls over to numbered pieces before a write would reach
 * max_file_size. Writes go through put, which throws the std::string from standard_output_failure
 * when the standard output takes fewer bytes than given. close flushes and detaches that buffer,
 * after which writes return their count without writing anything.
 */
#include "velk/daq/sink.h"

#include <easylogging++.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

constexpr const char* standard_output_name = "stdout";

// The stream does not say why it failed; errno does, when the system call was the cause.
std::string standard_output_failure() {
    return std::string("Cannot write ") + standard_output_name + ": " +
           std::strerror(errno != 0 ? errno : EIO);
}

}  // namespace

int Sink::open(std::string path, Truncation truncation) {
    if (path.empty()) {
        LOG(INFO) << "No output declared";
        return 0;
    }
    if (path == "-") {
        standard_output = std::cout.rdbuf();
        LOG(INFO) << "Writing data to " << standard_output_name;
        return 1;
    }
    open_file(path, truncation);
    LOG(INFO) << "Writing data to " << path;
    return 2;
}

void Sink::open_file(std::string path, Truncation truncation) {
    base_path = path;
    file.open(path, truncation == Truncation::at_open);
}

void Sink::truncate_file() {
    if (file.is_open()) file.truncate();
}

void Sink::check_size(uint64_t k) {
    // Example: limit 100, written 90, k 10: 100 is not below the limit, so path.0 (then path.1,
    // ...) is opened truncated and written restarts at 10. The whole block lands in one piece,
    // even a block larger than the limit.
    if (base_path.empty() || max_file_size == 0 || written + k < max_file_size) {
        written += k;
        return;
    }
    file.close();
    const std::string name = base_path + "." + std::to_string(file_index);
    file.open(name, true);
    ++file_index;
    written = k;
}

void Sink::put(const char* data, size_t n) {
    if (file.is_open()) {
        file.write(data, n);
        return;
    }
    // Cleared so the message reports only an errno set during this sputn, and EIO otherwise.
    errno = 0;
    if (standard_output->sputn(data, static_cast<std::streamsize>(n)) !=
        static_cast<std::streamsize>(n))
        throw standard_output_failure();
}

unsigned Sink::write(const void* data, unsigned n) {
    // No output was opened, or close already ran: the data is dropped but reported as taken.
    if (!file.is_open() && standard_output == nullptr) return n;
    check_size(n);
    put(static_cast<const char*>(data), n);
    return n;
}

unsigned Sink::write(const std::string& text) {
    return write(text.data(), static_cast<unsigned>(text.size()));
}

unsigned Sink::write_hex(const unsigned char* data, unsigned n) {
    if (!file.is_open() && standard_output == nullptr) return n;
    static constexpr char digits[] = "0123456789ABCDEF";
    // All five characters per byte are counted before any slice is formatted, so a rollover never
    // splits one block's lines between pieces.
    check_size(uint64_t{5} * n);
    // Formatted in slices so a large block needs no buffer of its own size.
    constexpr unsigned slice = 4096;
    char lines[5 * slice];
    for (unsigned done = 0; done < n; done += slice) {
        const unsigned m = std::min(slice, n - done);
        for (unsigned i = 0; i < m; ++i) {
            const unsigned char b = data[done + i];
            char* line = lines + 5 * i;
            line[0] = '0';
            line[1] = 'x';
            line[2] = digits[b >> 4];
            line[3] = digits[b & 0xF];
            line[4] = '\n';
        }
        put(lines, 5 * m);
    }
    return 5 * n;
}

void Sink::close() {
    if (standard_output != nullptr) {
        std::streambuf* out = standard_output;
        // Detached before the flush so that, even when the flush throws, later writes and a second
        // close no longer touch the standard output.
        standard_output = nullptr;
        errno = 0;
        if (out->pubsync() != 0) throw standard_output_failure();
    }
    file.close();
}
