/*
 * Plain searches over a string, with no parsing of HTML or URLs: the page readers look for exact
 * markup, so a change in how a page writes its tags makes them find nothing. DiffCards and
 * DiffEntries share one scan that differs only in its delimiters, and that scan uses Between for
 * the second half of each pair.
 */
#include "support/text.hpp"

#include <string>

namespace vq::testing {

std::string Repeat(std::string_view unit, size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (size_t i = 0; i < n; ++i) out += unit;
    return out;
}

size_t Count(std::string_view text, std::string_view needle) {
    size_t n = 0;
    // Moving on by one character finds overlaps: "aa" is in "aaa" twice.
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

std::string Between(std::string_view text, std::string_view open, std::string_view close) {
    auto start = text.find(open);
    if (start == std::string_view::npos) return "";
    start += open.size();
    // Without `close`, npos - start is still larger than what remains, and substr cuts it to the
    // end of the text.
    return std::string(text.substr(start, text.find(close, start) - start));
}

std::string QueryUnescape(std::string_view value) {
    std::string text;
    for (size_t i = 0; i < value.size(); ++i) {
        // A "%" with fewer than two characters after it is copied as it stands: "%41" gives "A",
        // "%4" stays "%4".
        if (value[i] == '%' && i + 2 < value.size()) {
            text += static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            text += value[i] == '+' ? ' ' : value[i];
        }
    }
    return text;
}

std::string WithoutMAC(std::string_view location) {
    constexpr std::string_view param = "&mac=";
    constexpr size_t digits = 16;
    // Only a MAC that ends the address counts: five characters of name and exactly 16 lowercase
    // digits.
    const size_t at = location.rfind(param);
    if (at != std::string_view::npos && location.size() == at + param.size() + digits &&
        location.find_first_not_of("0123456789abcdef", at + param.size()) ==
            std::string_view::npos) {
        return std::string(location.substr(0, at));
    }
    for (std::string_view key : {"success=", "error=", "notice="}) {
        const size_t found = location.find(key);
        // The key must start a parameter, so "?error=x" is a notice and "?myerror=x" is not.
        if (found != std::string_view::npos && found > 0 &&
            (location[found - 1] == '?' || location[found - 1] == '&')) {
            return std::string(location) + " [no MAC]";
        }
    }
    return std::string(location);
}

namespace {

// Each `open` followed by a value up to `close`, paired with the text found after it between
// `before` and `after`.
DiffItems pairsAfter(std::string_view page, std::string_view open, std::string_view close,
                     std::string_view before, std::string_view after) {
    DiffItems items;
    for (size_t at = 0; (at = page.find(open, at)) != std::string_view::npos;) {
        at += open.size();
        const size_t end = page.find(close, at);
        // The second text is searched from the end of the first value, not within a bound: an item
        // lacking it takes the next item's.
        std::string second = Between(page.substr(end), before, after);
        items.emplace_back(std::string(page.substr(at, end - at)), std::move(second));
        at = end;
    }
    return items;
}

}  // namespace

DiffItems DiffCards(std::string_view page) {
    return pairsAfter(page, R"(<details class="diff-file" id=")", "\"",
                      R"(<span class="diff-file-path mono">)", "<");
}

DiffItems DiffEntries(std::string_view page) {
    return pairsAfter(page, R"(<a href="#)", "\"", R"(title=")", "\"");
}

std::string NextPage(std::string_view page) {
    const size_t next = page.find(R"(" class="pagination-btn">Next →)");
    if (next == std::string_view::npos) return "";
    // The marker starts with the quote that closes the address, so the nearest href=" before it,
    // six characters long, opens the same link.
    const size_t href = page.rfind(R"(href=")", next) + 6;
    return std::string(page.substr(href, next - href));
}

}  // namespace vq::testing
