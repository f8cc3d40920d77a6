#include "support/text.hpp"

namespace vq::testing {

size_t Count(std::string_view text, std::string_view needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string Between(std::string_view text, std::string_view open, std::string_view close) {
    auto start = text.find(open);
    if (start == std::string_view::npos) return "";
    start += open.size();
    return std::string(text.substr(start, text.find(close, start) - start));
}

}  // namespace vq::testing
