#include "velk/daq/sink.h"

#include <easylogging++.h>

#include <algorithm>
#include <iostream>

Sink::~Sink() { close(); }

void Sink::open_piece(const std::string& path) {
    file.open(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        out = nullptr;
        throw std::string("Cannot open: ") + path;
    }
    out = file.rdbuf();
}

int Sink::open(std::string path) {
    if (path.empty()) {
        LOG(INFO) << "No output declared";
        return 0;
    }
    if (path == "-") {
        out = std::cout.rdbuf();
        LOG(INFO) << "Writing data to stdout";
        return 1;
    }
    open_file(path);
    LOG(INFO) << "Writing data to " << path;
    return 2;
}

void Sink::open_file(std::string path) {
    base_path = path;
    open_piece(path);
}

void Sink::check_size(uint64_t k) {
    if (base_path.empty() || max_file_size == 0 || written + k < max_file_size) {
        written += k;
        return;
    }
    close();
    const std::string name = base_path + "." + std::to_string(file_index);
    open_piece(name);
    ++file_index;
    written = k;
}

unsigned Sink::write(const void* data, unsigned n) {
    if (out == nullptr) return n;
    check_size(n);
    return static_cast<unsigned>(out->sputn(static_cast<const char*>(data), n));
}

unsigned Sink::write(const std::string& text) {
    return write(text.data(), static_cast<unsigned>(text.size()));
}

unsigned Sink::write_hex(const unsigned char* data, unsigned n) {
    if (out == nullptr) return n;
    static constexpr char digits[] = "0123456789ABCDEF";
    check_size(uint64_t{5} * n);
    // Formatted in slices so a large block needs no buffer of its own size.
    constexpr unsigned slice = 4096;
    char lines[5 * slice];
    unsigned total = 0;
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
        total += static_cast<unsigned>(out->sputn(lines, 5 * m));
    }
    return total;
}

void Sink::close() {
    if (file.is_open()) file.close();
    if (out == file.rdbuf()) out = nullptr;
}
