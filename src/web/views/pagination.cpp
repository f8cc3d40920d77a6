/*
 * Writes the previous/next bar under a list. Pagination turns a page number into two addresses
 * with pageURL and hands them to PageLinks, which writes the markup; a list without page numbers
 * can call PageLinks directly. An empty address means that side gets no link.
 */
#include "web/views/pagination.hpp"

#include <string>

namespace vq::web::views {

namespace {

std::string pageURL(std::string_view pattern, int64_t page) {
    constexpr std::string_view placeholder = "{page}";
    std::string number = std::to_string(page);
    std::string url;
    // The pattern shrinks past each match, so an inserted number is never searched again: with
    // page 3, "?q=x&page={page}" gives "?q=x&page=3".
    for (size_t at; (at = pattern.find(placeholder)) != std::string_view::npos;) {
        url += pattern.substr(0, at);
        url += number;
        pattern.remove_prefix(at + placeholder.size());
    }
    url += pattern;
    return url;
}

}  // namespace

void Pagination(html::Builder& b, int64_t page, int64_t pages, std::string_view pattern) {
    if (pages < 2) return;
    PageLinks(b, "Pagination", "Page " + std::to_string(page) + " of " + std::to_string(pages),
              page >= 2 ? pageURL(pattern, page - 1) : "",
              page < pages ? pageURL(pattern, page + 1) : "");
}

void PageLinks(html::Builder& b, std::string_view label, std::string_view info,
               std::string_view previous, std::string_view next) {
    auto nav = b.Scoped("nav", {{"class", "pagination"}, {"aria-label", label}});
    {
        // This div is written even without a link, so the info and the next side keep their
        // places.
        auto before = b.Scoped("div", {{"class", "pagination-prev"}});
        if (!previous.empty()) {
            b.Element("a", {{"href", previous}, {"class", "pagination-btn"}}, "← Previous");
        }
    }
    b.Element("span", {{"class", "pagination-info"}}, info);
    auto after = b.Scoped("div", {{"class", "pagination-next"}});
    if (!next.empty()) b.Element("a", {{"href", next}, {"class", "pagination-btn"}}, "Next →");
}

}  // namespace vq::web::views
