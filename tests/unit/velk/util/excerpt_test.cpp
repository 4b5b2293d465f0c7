// velk::excerpt and velk::with_excerpts: what a message keeps of long user text.
#include "velk/util/excerpt.h"

#include <gtest/gtest.h>

namespace {

TEST(ExcerptTest, KeepsShortTextAndCutsLongTextAfterTheLimit) {
    const std::string limit(80, 'a');
    EXPECT_EQ(velk::excerpt(""), "");
    EXPECT_EQ(velk::excerpt(limit), limit);
    EXPECT_EQ(velk::excerpt(limit + "b"), limit + "... (81 bytes)");
    EXPECT_EQ(velk::excerpt(std::string(10 << 20, 'a')), limit + "... (10485760 bytes)");
}

TEST(ExcerptTest, NeverCutsAUtf8Character) {
    // 79 ASCII bytes, then a two-byte "é" across the limit: it is left out whole.
    const std::string text = std::string(79, 'a') + "\xC3\xA9" + std::string(10, 'b');
    EXPECT_EQ(velk::excerpt(text), std::string(79, 'a') + "... (91 bytes)");
}

TEST(ExcerptTest, WithExcerptsCutsEachLongQuotedPart) {
    const std::string value(100, 'v');
    const std::string kept = std::string(80, 'v') + "... (100 bytes)";
    EXPECT_EQ(velk::with_excerpts("the argument ('" + value + "') for option '--" + value +
                                  "' is invalid"),
              "the argument ('" + kept + "') for option '--" + std::string(78, 'v') +
                  "... (102 bytes)' is invalid");
    EXPECT_EQ(velk::with_excerpts("unrecognised option 'x'"), "unrecognised option 'x'");
    // A quote inside the user text only splits it: each part is still cut.
    EXPECT_EQ(velk::with_excerpts("line '" + value + "'" + value + "'"),
              "line '" + kept + "'" + kept + "'");
}

}  // namespace
