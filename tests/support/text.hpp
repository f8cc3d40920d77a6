// Small text searches tests make on pages and outputs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vq::testing {

// `unit` written `n` times over, for inputs of a size or depth a test needs.
std::string Repeat(std::string_view unit, size_t n);

// How many times `needle` occurs in the text, overlapping occurrences included.
size_t Count(std::string_view text, std::string_view needle);

// The text between `open` and the next `close` after it; "" when `open` is absent, the rest
// of the text when `close` is.
std::string Between(std::string_view text, std::string_view open, std::string_view close);

// A query value decoded: "%XX" escapes to their bytes and "+" to a blank.
std::string QueryUnescape(std::string_view value);

// A redirect's Location with its notice's MAC ("&mac=" and 16 hexadecimal digits, last) taken
// off, for comparing with the plain target. A Location that carries a notice ("success=",
// "error=" or "notice=") without such a MAC comes back with " [no MAC]" added, so it equals
// no target.
std::string WithoutMAC(std::string_view location);

// The file cards of a diff section in page order, each as its id and the path it shows; and
// the entries of its list of changed files, each as the card it leads to and its title.
using DiffItems = std::vector<std::pair<std::string, std::string>>;
DiffItems DiffCards(std::string_view page);
DiffItems DiffEntries(std::string_view page);

// The address of a page's "Next →" link, empty when it has none.
std::string NextPage(std::string_view page);

}  // namespace vq::testing
