/*
 * Turns the status of a repository's latest CI run into a small SVG picture. The handler looks up
 * the repository, then its latest status, and passes that word to the drawing function, which
 * picks the colour from the table and works out the sizes from the word's length.
 */
#include "web/ci_badge.hpp"

#include <fmt/format.h>

#include "db/db.hpp"
#include "http/respond.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"

namespace vq::web {

const std::map<std::string, std::string, std::less<>> ciBadgeColors = {
    {"success", "#4c1"},    {"warning", "#dfb317"}, {"failure", "#e05d44"},
    {"running", "#007ec6"}, {"pending", "#9f9f9f"}, {"cancelled", "#9f9f9f"},
};

std::string ciBadgeSVG(std::string_view message) {
    // Every character is taken to be 6 pixels wide: the messages are a few fixed words.
    const size_t n = message.size();
    // The label takes the left 58 pixels and the message box the rest, so width must stay 58 +
    // box, and centre 58 + box / 2. For "success" n is 7: box 52, width 110, centre 84.
    const size_t width = 6 * n + 68;
    const size_t box = 6 * n + 10;
    const size_t centre = 3 * n + 63;
    auto colour = ciBadgeColors.find(message);
    // A message without an entry, such as "no builds", falls back to grey.
    const std::string_view fill =
        colour == ciBadgeColors.end() ? std::string_view("#9f9f9f") : colour->second;
    return fmt::format(
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"20\">\n"
        "  <linearGradient id=\"s\" x2=\"0\" y2=\"100%\"><stop offset=\"0\" stop-color=\"#bbb\" "
        "stop-opacity=\".1\"/><stop offset=\"1\" stop-opacity=\".1\"/></linearGradient>\n"
        "  <clipPath id=\"r\"><rect width=\"{0}\" height=\"20\" rx=\"3\"/></clipPath>\n"
        "  <g clip-path=\"url(#r)\">\n"
        "    <rect width=\"58\" height=\"20\" fill=\"#555\"/>\n"
        "    <rect x=\"58\" width=\"{1}\" height=\"20\" fill=\"{2}\"/>\n"
        "    <rect width=\"{0}\" height=\"20\" fill=\"url(#s)\"/>\n"
        "  </g>\n"
        "  <g fill=\"#fff\" text-anchor=\"middle\" "
        "font-family=\"Verdana,Geneva,DejaVu Sans,sans-serif\" font-size=\"11\">\n"
        "    <text x=\"29\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">pipeline</text>\n"
        "    <text x=\"29\" y=\"14\">pipeline</text>\n"
        "    <text x=\"{3}\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">{4}</text>\n"
        "    <text x=\"{3}\" y=\"14\">{4}</text>\n"
        "  </g>\n"
        "</svg>",
        width, box, fill, centre, message);
}

// Served to anyone without a session or a look at the disk: only a public repository's row
// decides, so a README elsewhere can embed it.
void Server::ciBadge(http::ResponseWriter& w, http::Request& r) {
    auto repo = DB.RepoByName(r.Context(), r.Param("repo"));
    // A failed lookup is a 500, while a lookup that worked but found no row is empty inside and
    // handled next.
    if (!repo) return serverError(w, "Internal error", repo.error());
    // A private repository answers exactly as a missing one, so the reply does not reveal that it
    // exists.
    if (!*repo || (*repo)->IsPrivate) return http::Error(w, "Not found", 404);
    auto status = DB.LatestCiRunStatus(r.Context(), (*repo)->ID);
    if (!status) return serverError(w, "Internal error", status.error());
    w.Header().Set("Content-Type", "image/svg+xml");
    // Caches must revalidate before reusing the picture, or an embedded badge could keep showing
    // an old status.
    w.Header().Set("Cache-Control", "no-cache");
    w.WriteHeader(200);
    (void)w.Write(ciBadgeSVG(status->empty() ? "no builds" : *status));
}

}  // namespace vq::web
