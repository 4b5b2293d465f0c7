// The text of one decoded batch, written in place through a pointer. It grows only when a batch
// needs more room than any before, so the event path neither zero-fills nor appends piece by
// piece.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>
#include <vector>

class TextBlock {
  public:
    void clear() { used = 0; }
    // Where the next at most n bytes go; advance_to() then says where they ended.
    char* room(size_t n) {
        if (buffer.size() < used + n) buffer.resize(used + n);
        return buffer.data() + used;
    }
    void advance_to(const char* end) { used = static_cast<size_t>(end - buffer.data()); }
    void append(std::string_view text) {
        std::memcpy(room(text.size()), text.data(), text.size());
        used += text.size();
    }
    bool empty() const { return used == 0; }
    const char* data() const { return buffer.data(); }
    size_t size() const { return used; }

  private:
    std::vector<char> buffer;
    size_t used = 0;
};
