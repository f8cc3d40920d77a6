// The extension examples of the parser's reference text (Debian's cmark-gfm package
// installs it) run through the renderer's parser configuration, before our hooks and the
// sanitiser, compared as its own test runner compares them: attributes in
// name order, void elements without the closing slash. Two groups differ and are only listed:
// the tag filter's examples by design (that extension is not enabled: the sanitiser removes far
// more), and the xmpp autolinks, which this version of the library links differently from what
// the text says (it is no setting of ours).
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "markdown/parse.hpp"
#include "support/process.hpp"

namespace vq::markdown {
namespace {

struct Example {
    int number;
    std::string extension;
    std::string markdown;
    std::string html;
};

std::string referenceText() {
    for (const char* path :
         {"/usr/share/doc/cmark-gfm/spec.txt", "/usr/share/doc/cmark-gfm/spec.txt.gz",
          "/usr/share/doc/libcmark-gfm-dev/spec.txt",
          "/usr/share/doc/libcmark-gfm-dev/spec.txt.gz"}) {
        if (!std::filesystem::exists(path)) continue;
        auto read = testing::RunProcess({"gzip", "-dcf", path});
        if (read.status == 0) return read.out;
    }
    return "";
}

// Examples are fenced by lines of 32 backquotes and " example" (and the extension's name);
// a line "." parts the Markdown from the HTML, and "→" stands for a tab.
std::vector<Example> examples(const std::string& text) {
    const std::string fence(32, '`');
    std::vector<Example> found;
    std::vector<std::string> lines;
    for (size_t pos = 0; pos < text.size();) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    int number = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (!lines[i].starts_with(fence + " example")) continue;
        Example example{++number, lines[i].substr(fence.size() + 8), "", ""};
        if (!example.extension.empty() && example.extension[0] == ' ')
            example.extension.erase(0, 1);
        std::string* part = &example.markdown;
        for (++i; i < lines.size() && lines[i] != fence; ++i) {
            if (lines[i] == ".") {
                part = &example.html;
                continue;
            }
            std::string line = lines[i];
            for (size_t tab; (tab = line.find("\u2192")) != std::string::npos;)
                line.replace(tab, 3, "\t");
            *part += line + "\n";
        }
        found.push_back(std::move(example));
    }
    return found;
}

// Each tag's attributes sorted by name and the self-closing slash dropped.
std::string normalize(std::string_view html) {
    static const RE2 attribute(R"(\s+([^\s="'/>]+)(="[^"]*")?)");
    std::string out;
    size_t pos = 0;
    while (pos < html.size()) {
        size_t open = html.find('<', pos);
        if (open == std::string_view::npos) break;
        size_t close = html.find('>', open);
        if (close == std::string_view::npos) break;
        out += html.substr(pos, open - pos);
        std::string_view tag = html.substr(open + 1, close - open - 1);
        if (tag.ends_with('/')) tag.remove_suffix(1);
        size_t nameEnd = std::min(tag.find_first_of(" \t\n"), tag.size());
        re2::StringPiece rest(tag.data() + nameEnd, tag.size() - nameEnd);
        std::vector<std::string> attributes;
        std::string name, value;
        while (RE2::Consume(&rest, attribute, &name, &value)) attributes.push_back(name + value);
        std::ranges::sort(attributes);
        out += "<";
        out += tag.substr(0, nameEnd);
        for (const auto& a : attributes) out += " " + a;
        std::string_view left(rest.data(), rest.size());
        while (!left.empty() && left.back() == ' ') left.remove_suffix(1);
        out += std::string(left) + ">";
        pos = close + 1;
    }
    out += html.substr(std::min(pos, html.size()));
    return out;
}

TEST(GfmExamples, ExtensionExamples) {
    const std::string text = referenceText();
    if (text.empty()) GTEST_SKIP() << "the reference text is not installed (package cmark-gfm)";
    auto all = examples(text);
    ASSERT_GT(all.size(), 600u);
    int run = 0;
    std::vector<std::string> differing;
    for (const Example& example : all) {
        if (example.extension.empty()) continue;
        ++run;
        Document doc(example.markdown, CMARK_OPT_UNSAFE);
        char* html = cmark_render_html_with_mem(doc.Root(), CMARK_OPT_UNSAFE, doc.Extensions(),
                                                cmark_get_default_mem_allocator());
        std::string got(html);
        std::free(html);
        if (normalize(got) == normalize(example.html)) continue;
        if (example.extension == "tagfilter" ||
            example.markdown.find("xmpp:") != std::string::npos) {
            differing.push_back(std::to_string(example.number) + " (" + example.extension + ")");
            continue;
        }
        ADD_FAILURE() << "example " << example.number << " (" << example.extension << ")\n"
                      << example.markdown << "want:\n"
                      << example.html << "got:\n"
                      << got;
    }
    EXPECT_GT(run, 20);
    std::string listed;
    for (const auto& example : differing) listed += " " + example;
    std::cout << run << " extension examples; differing as expected:" << listed << "\n";
}

}  // namespace
}  // namespace vq::markdown
