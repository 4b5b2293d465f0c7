// The JSON text of the run records: strings escaped so any path or message stays valid JSON,
// members in their first order with a repeated key replacing its value, nested objects indented.
#include "velk/util/json_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(JsonTextTest, StringsAreEscapedAndInvalidUtf8Replaced) {
    struct Case {
        std::string text;
        std::string json;
    };
    for (const Case& c : {
             Case{"plain/path.txt", R"("plain/path.txt")"},
             Case{"say \"hi\"\\", R"("say \"hi\"\\")"},
             // The length takes the literal's final NUL too.
             Case{std::string("tab\tnl\ncr\r\x01\x7f", 13),
                  R"("tab\u0009nl\u000acr\u000d\u0001\u007f\u0000")"},
             Case{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                  "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
             Case{"bad \xff end", R"("bad \ufffd end")"},
             Case{"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
             Case{"overlong \xc0\xaf", R"("overlong \ufffd\ufffd")"},
             Case{"surrogate \xed\xa0\x80", R"("surrogate \ufffd\ufffd\ufffd")"},
         }) {
        EXPECT_EQ(velk::json_string(c.text), c.json) << c.text;
    }
}

TEST(JsonTextTest, ObjectKeepsFirstOrderReplacesRepeatedKeysAndIndentsNesting) {
    velk::JsonObject inner;
    inner.add("serial", "KX0001");
    velk::JsonObject record;
    record.add("count", uint64_t{1})
        .add("words", std::vector<std::string>{"kstx", "-o", "a b"})
        .add("board", inner)
        .add("ratio", 0.5)
        .add("nan", std::nan(""))
        .add("ok", true)
        .add_null("none")
        .add("status", -3)
        .add("count", uint64_t{18446744073709551615u});
    EXPECT_EQ(record.text(),
              "{\n"
              "  \"count\": 18446744073709551615,\n"
              "  \"words\": [\"kstx\", \"-o\", \"a b\"],\n"
              "  \"board\": {\n"
              "    \"serial\": \"KX0001\"\n"
              "  },\n"
              "  \"ratio\": 0.5,\n"
              "  \"nan\": null,\n"
              "  \"ok\": true,\n"
              "  \"none\": null,\n"
              "  \"status\": -3\n"
              "}");
    EXPECT_EQ(velk::JsonObject().text(), "{}");
}

}  // namespace
