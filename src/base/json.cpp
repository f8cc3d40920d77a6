#include "base/json.hpp"

namespace vq {
namespace {

// Checks the nesting and the number of values (object keys included) in one pass that
// allocates nothing; malformed text is left for the parser to refuse.
Result<void> CheckShape(std::string_view text, size_t maxDepth, size_t maxValues) {
    size_t depth = 0;
    size_t values = 0;
    bool inString = false;
    bool escaped = false;
    bool expectValue = true;  // the next byte that is not a separator starts a value
    auto count = [&]() -> Result<void> {
        if (++values > maxValues) return Fail("JSON holds more than {} values", maxValues);
        return {};
    };
    for (char c : text) {
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        switch (c) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
                break;
            case '[':
            case '{':
                if (++depth > maxDepth) return Fail("JSON nested deeper than {} levels", maxDepth);
                TRY(count());
                expectValue = true;
                break;
            case ']':
            case '}':
                if (depth > 0) --depth;
                expectValue = false;
                break;
            case ',':
            case ':':
                expectValue = true;
                break;
            case '"':
                TRY(count());
                inString = true;
                expectValue = false;
                break;
            default:
                if (expectValue) TRY(count());
                expectValue = false;
                break;
        }
    }
    return {};
}

}  // namespace

Result<nlohmann::json> ParseJSON(std::string_view text, size_t maxDepth, size_t maxValues) {
    TRY(CheckShape(text, maxDepth, maxValues));
    auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr,
                                       /*allow_exceptions=*/false);
    if (value.is_discarded()) return Fail("invalid JSON");
    return value;
}

}  // namespace vq
