// The status badge's document: sizes follow the message's length, colours the status.
#include "web/ci_badge.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vq::web {
namespace {

// The left box is 58 wide and the right one 64, which gives the total of 122. Each text is centred
// in its box: 58 / 2 = 29 and 58 + 64 / 2 = 90. Each is drawn twice, first a faint dark copy at
// y=15, then the white one at y=14 over it, so the order of the lines matters.
TEST(CiBadgeSVG, TheWholeDocumentForNoBuilds) {
    EXPECT_EQ(ciBadgeSVG("no builds"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"122\" height=\"20\">\n"
              "  <linearGradient id=\"s\" x2=\"0\" y2=\"100%\"><stop offset=\"0\" "
              "stop-color=\"#bbb\" stop-opacity=\".1\"/><stop offset=\"1\" "
              "stop-opacity=\".1\"/></linearGradient>\n"
              "  <clipPath id=\"r\"><rect width=\"122\" height=\"20\" rx=\"3\"/></clipPath>\n"
              "  <g clip-path=\"url(#r)\">\n"
              "    <rect width=\"58\" height=\"20\" fill=\"#555\"/>\n"
              "    <rect x=\"58\" width=\"64\" height=\"20\" fill=\"#9f9f9f\"/>\n"
              "    <rect width=\"122\" height=\"20\" fill=\"url(#s)\"/>\n"
              "  </g>\n"
              "  <g fill=\"#fff\" text-anchor=\"middle\" font-family=\"Verdana,Geneva,DejaVu "
              "Sans,sans-serif\" font-size=\"11\">\n"
              "    <text x=\"29\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">pipeline</text>\n"
              "    <text x=\"29\" y=\"14\">pipeline</text>\n"
              "    <text x=\"90\" y=\"15\" fill=\"#010101\" fill-opacity=\".3\">no builds</text>\n"
              "    <text x=\"90\" y=\"14\">no builds</text>\n"
              "  </g>\n"
              "</svg>");
}

// The rows fit a box of 6 units a character plus 10: "queued" has 6 characters, so its box is 46,
// the width 58 + 46 = 104 and the centre 58 + 23 = 81.
TEST(CiBadgeSVG, WidthsCentresAndColoursByMessage) {
    struct Case {
        std::string message;
        int width, box, centre;
        std::string colour;
    };
    // Success, warning, failure and running have colours of their own; the other messages here
    // share one grey.
    const Case cases[] = {
        {"no builds", 122, 64, 90, "#9f9f9f"}, {"success", 110, 52, 84, "#4c1"},
        {"queued", 104, 46, 81, "#9f9f9f"},    {"warning", 110, 52, 84, "#dfb317"},
        {"failure", 110, 52, 84, "#e05d44"},   {"running", 110, 52, 84, "#007ec6"},
        {"pending", 110, 52, 84, "#9f9f9f"},   {"cancelled", 122, 64, 90, "#9f9f9f"},
        {"skipped", 110, 52, 84, "#9f9f9f"},
    };
    for (const auto& c : cases) {
        const std::string svg = ciBadgeSVG(c.message);
        // A lambda returning nothing may use EXPECT, so one wrong part is reported and the
        // remaining parts are still checked.
        const auto has = [&](const std::string& part) {
            EXPECT_NE(svg.find(part), std::string::npos) << c.message << ": " << part;
        };
        has(fmt::format("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{}\" height", c.width));
        has(fmt::format("<rect width=\"{}\" height=\"20\" rx=\"3\"/>", c.width));
        has(fmt::format("<rect x=\"58\" width=\"{}\" height=\"20\" fill=\"{}\"/>", c.box,
                        c.colour));
        has(fmt::format("<rect width=\"{}\" height=\"20\" fill=\"url(#s)\"/>", c.width));
        // The fragment runs on to the closing tag, so it also proves that the message is the last
        // text and that nothing follows the document.
        has(fmt::format("<text x=\"{}\" y=\"14\">{}</text>\n  </g>\n</svg>", c.centre, c.message));
    }
}

}  // namespace
}  // namespace vq::web
