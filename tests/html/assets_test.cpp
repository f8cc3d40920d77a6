/*
 * Compares the assets built into the program with the tree they come from, then checks lookup by
 * path, directory listing and the content of the stylesheets. Only the first test reads the disk;
 * the others work through Find and ListDir, and the theme test searches the sheets as plain text.
 */
#include "html/assets.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/paths.hpp"
#include "support/process.hpp"

namespace vq::assets {
namespace {

const std::string root = testing::SourceDir() + "/web/static/assets";

TEST(Assets, EmbeddedBytesMatchTheTree) {
    std::vector<std::string> onDisk;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            onDisk.push_back(std::filesystem::relative(entry.path(), root).generic_string());
        }
    }
    // The directory iterator gives no fixed order, so the disk side is sorted; the embedded side
    // is not, which makes path order a rule of All().
    std::ranges::sort(onDisk);
    std::vector<std::string> embedded;
    for (const File& file : All()) {
        embedded.emplace_back(file.path);
        EXPECT_EQ(file.data, testing::ReadFile(root + "/" + std::string(file.path))) << file.path;
    }
    EXPECT_EQ(embedded, onDisk);
    // Equal lists say nothing about a file absent from both, so these paths are also required by
    // name.
    for (std::string_view path : {"css/main.css", "css/base.css", "css/components.css",
                                  "css/utilities.css", "theme.js", "app.js", "favicon.svg"}) {
        EXPECT_TRUE(Find(path)) << path;
    }
}

TEST(Assets, FindAndList) {
    auto css = Find("/css/main.css");
    ASSERT_TRUE(css);
    EXPECT_EQ(css->path, "css/main.css");
    // The same data pointer shows that a leading slash is ignored and that both lookups hand out
    // the same bytes, not copies.
    EXPECT_EQ(Find("css/main.css")->data.data(), css->data.data());
    for (std::string_view missing : {"", "css", "css/", "main.css", "css/main.css/", "nope.js"}) {
        EXPECT_FALSE(Find(missing)) << missing;
    }

    auto top = ListDir("/");
    ASSERT_TRUE(top);
    EXPECT_TRUE(std::ranges::is_sorted(*top));
    // A directory is listed with a trailing slash, and once however many files lie below it.
    EXPECT_NE(std::ranges::find(*top, "css/"), top->end());
    EXPECT_NE(std::ranges::find(*top, "app.js"), top->end());
    EXPECT_EQ(std::ranges::count(*top, "css/"), 1);
    EXPECT_EQ(ListDir(""), top);

    auto cssDir = ListDir("css");
    ASSERT_TRUE(cssDir);
    EXPECT_EQ(ListDir("/css/"), cssDir);
    EXPECT_NE(std::ranges::find(*cssDir, "main.css"), cssDir->end());
    // "cs" begins the name of a directory but is none, so a bare prefix match would be wrong; a
    // file such as app.js cannot be listed either.
    EXPECT_FALSE(ListDir("cs"));
    EXPECT_FALSE(ListDir("nope"));
    EXPECT_FALSE(ListDir("app.js"));
}

// Every design token stands in the light set, the dark media query and the chosen dark
// theme with the values of its theme.
TEST(Assets, ThemeTokens) {
    std::string base(Find("css/base.css")->data);
    struct Token {
        std::string name, light, dark;
    } tokens[] = {
        {"--color-bg", "#ffffff", "#0d1117"},
        {"--color-bg-subtle", "#f6f8fa", "#161b22"},
        {"--color-bg-inset", "#eef0f2", "#1c2128"},
        {"--color-border", "#d0d7de", "#30363d"},
        {"--color-border-muted", "#e4e7eb", "#21262d"},
        {"--color-text", "#1f2328", "#e6edf3"},
        {"--color-text-muted", "#656d76", "#7d8590"},
        {"--color-link", "#0969da", "#58a6ff"},
        {"--color-link-hover", "#0550ae", "#79c0ff"},
        {"--color-accent", "#fd7e14", "#f0883e"},
        {"--color-accent-bg", "#fff3cd", "#3d2f00"},
        {"--color-success", "#1a7f37", "#3fb950"},
        {"--color-success-bg", "#dafbe1", "#0d2b19"},
        {"--color-danger", "#cf222e", "#f85149"},
        {"--color-danger-bg", "#ffebe9", "#2d1419"},
        {"--color-warning", "#9a6700", "#d29922"},
        {"--color-warning-bg", "#fff8c5", "#2c2000"},
        {"--color-merged", "#8250df", "#bc8cff"},
        {"--color-merged-bg", "#fbefff", "#1e0b3e"},
        {"--color-info", "#0b5cab", "#388bfd"},
        {"--shadow-popup", "0 4px 16px rgba(0, 0, 0, 0.14)", "0 4px 16px rgba(0, 0, 0, 0.5)"},
    };
    // The blocks in the order the file has them: the default light theme (which also serves
    // the chosen light one), the dark preference, the chosen dark theme.
    size_t light = base.find(":root,\n  :root[data-theme=\"light\"] {");
    size_t media = base.find("@media (prefers-color-scheme: dark)");
    size_t chosenDark = base.find(":root[data-theme=\"dark\"] {");
    ASSERT_NE(light, std::string::npos);
    // The order matters for the cuts below: with the positions the other way round, the unsigned
    // lengths given to substr would wrap.
    ASSERT_LT(light, media);
    ASSERT_LT(media, chosenDark);
    std::string blocks[] = {base.substr(light, media - light),
                            base.substr(media, chosenDark - media), base.substr(chosenDark)};
    // Both dark blocks have to carry the same dark values, since one serves the system preference
    // and the other the explicit choice.
    bool dark[] = {false, true, true};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NE(blocks[i].find(dark[i] ? "color-scheme: dark;" : "color-scheme: light;"),
                  std::string::npos);
        for (const Token& t : tokens) {
            // The colon after the name keeps one token from matching another that starts alike:
            // "--color-bg: #ffffff;" does not match the declaration of "--color-bg-subtle".
            std::string declaration = t.name + ": " + (dark[i] ? t.dark : t.light) + ";";
            EXPECT_NE(blocks[i].find(declaration), std::string::npos) << i << " " << declaration;
        }
    }

    std::string main(Find("css/main.css")->data);
    // In CSS a layer named later wins over an earlier one for normal declarations, whatever the
    // selectors' specificity, so this order lets utilities override components.
    EXPECT_NE(main.find("@layer reset, tokens, layout, components, utilities;"), std::string::npos);
    std::vector<size_t> imports;
    for (std::string sheet : {"./base.css", "./components.css", "./code.css", "./utilities.css"}) {
        imports.push_back(main.find("@import url(\"" + sheet + "\");"));
        EXPECT_NE(imports.back(), std::string::npos) << sheet;
    }
    EXPECT_TRUE(std::ranges::is_sorted(imports));
}

}  // namespace
}  // namespace vq::assets
