// The text fields of the D2XX records are fixed-size char arrays that need not end in a NUL.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>

// The text held by a fixed-size field, stopping at its end when no NUL comes first.
template <std::size_t N>
std::string fixed_text(const char (&field)[N]) {
    return std::string(field, strnlen(field, N));
}

// Stores text in a fixed-size field, cut to leave room for the terminating NUL.
template <std::size_t N>
void store_fixed_text(char (&field)[N], const std::string& text) {
    std::size_t n = text.size() < N - 1 ? text.size() : N - 1;
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, N - n);
}
