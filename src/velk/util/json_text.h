// A JSON object written as text, its members in the order they were first added (adding a key
// again replaces its value): enough for the records the tool leaves beside its files, with no
// library to install.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace velk {

class JsonObject {
  public:
    JsonObject& add(const std::string& key, const std::string& text);
    JsonObject& add(const std::string& key, const char* text) {
        return add(key, std::string(text));
    }
    JsonObject& add(const std::string& key, uint64_t number);
    JsonObject& add(const std::string& key, int number);
    // A number that is not finite has no JSON form: it is written as null.
    JsonObject& add(const std::string& key, double number);
    JsonObject& add(const std::string& key, bool flag);
    JsonObject& add_null(const std::string& key);
    JsonObject& add(const std::string& key, const std::vector<std::string>& texts);
    JsonObject& add(const std::string& key, const JsonObject& object);
    bool empty() const { return members.empty(); }

    // Two spaces per level, one member per line, ending without a newline.
    std::string text(int indent = 0) const;

  private:
    struct Member {
        std::string key;
        std::string value;                   // the JSON text of a value other than an object
        std::shared_ptr<JsonObject> object;  // an object, indented when the whole is written
    };
    JsonObject& member(const std::string& key, std::string value,
                       std::shared_ptr<JsonObject> object = nullptr);

    std::vector<Member> members;
};

// text as a JSON string, quotes included; bytes that are not valid UTF-8 become U+FFFD.
std::string json_string(const std::string& text);

}  // namespace velk
