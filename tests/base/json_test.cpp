#include "base/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "support/text.hpp"

namespace vq {
namespace {

using testing::Repeat;

// The bounds hold before the parser sees the text, so a body of "[" costs nothing however long.
TEST(ParseJSON, BoundsNestingAndValues) {
    const auto nested = [](size_t depth) { return Repeat("[", depth) + Repeat("]", depth); };
    const auto zeros = [](size_t n) { return "[" + Repeat("0,", n - 1) + "0]"; };
    const std::string deep = "JSON nested deeper than 64 levels";
    const std::string many = "JSON holds more than 65536 values";
    struct Case {
        std::string text;
        std::string error;  // empty: parses
    } cases[] = {
        {nested(64), ""},
        {nested(65), deep},
        {Repeat(R"({"a":)", 64) + "1" + Repeat("}", 64), ""},
        {Repeat(R"({"a":)", 65) + "1" + Repeat("}", 65), deep},
        {std::string(10 << 20, '['), deep},
        // Brackets in strings, escaped quotes included, are text.
        {R"(["\"[[[[)" + std::string(100, '[') + R"("])", ""},
        {R"({"[[[[":"]]]]]]"})", ""},
        // The array itself is one value; a key counts as one too.
        {zeros(65535), ""},
        {zeros(65536), many},
        {"{" + Repeat(R"("k":true,)", 32766) + R"("k":null})", ""},
        {"{" + Repeat(R"("k":"v",)", 32768) + R"("k":"v"})", many},
        {"[1,", "invalid JSON"},
        {"", "invalid JSON"},
    };
    for (const auto& c : cases) {
        auto parsed = ParseJSON(c.text);
        const std::string what = c.text.substr(0, 40);
        if (c.error.empty()) {
            EXPECT_TRUE(parsed) << what << ": " << parsed.error().Message();
            continue;
        }
        ASSERT_FALSE(parsed) << what;
        EXPECT_EQ(parsed.error().Message(), c.error) << what;
    }
}

}  // namespace
}  // namespace vq
