#include "web/views/pagination.hpp"

#include <string>

namespace vq::web::views {

namespace {

std::string pageURL(std::string_view pattern, int64_t page) {
    constexpr std::string_view placeholder = "{page}";
    std::string number = std::to_string(page);
    std::string url;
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
    auto nav = b.Scoped("nav", {{"class", "pagination"}, {"aria-label", "Pagination"}});
    {
        auto previous = b.Scoped("div", {{"class", "pagination-prev"}});
        if (page >= 2) {
            b.Element("a", {{"href", pageURL(pattern, page - 1)}, {"class", "pagination-btn"}},
                      "← Previous");
        }
    }
    {
        auto info = b.Scoped("span", {{"class", "pagination-info"}});
        b.Text("Page ").Text(page).Text(" of ").Text(pages);
    }
    auto next = b.Scoped("div", {{"class", "pagination-next"}});
    if (page < pages) {
        b.Element("a", {{"href", pageURL(pattern, page + 1)}, {"class", "pagination-btn"}},
                  "Next →");
    }
}

}  // namespace vq::web::views
