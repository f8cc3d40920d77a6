// The renderer and the highlighter are shared by every request thread; run under the
// ThreadSanitizer build this also checks the libraries behind them.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "highlight/highlight.hpp"
#include "markdown/markdown.hpp"
#include "markdown/parse.hpp"
#include "support/text.hpp"

namespace vq {
namespace {

TEST(Threads, SixteenAtOnce) {
    const std::string source =
        "# Notes\n\n- [x] done\n\n```cpp\nint main() { return 0; }\n```\n\n| a | b |\n|---|:-:|\n"
        "| 1 | 2 |\n\n[link](docs/a.md) <b>bold</b>\n\n~~gone~~, see www.example.com/a and "
        "a@b.example\n";
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.cpp", "#include <x>\nint main() {\n  return 1; // one\n}\n"},
        {"b.py", "def f(x):\n    return x * 2  # twice\n"},
        {"c.go", "package main\n\nfunc main() {}\n"},
        {"d.sh", "#!/bin/sh\necho \"$HOME\"\n"},
    };
    markdown::Renderer renderer;
    highlight::Highlighter highlighter(1 << 20);
    const markdown::LinkContext context{"r", "main", ""};

    // What one thread alone gets, computed before the threads start.
    const std::string wantRendered = markdown::Renderer().Render(source, "", context).Str();
    const std::string wantPlain = markdown::ToPlaintext(source);
    std::vector<std::string> wantViews, wantCode;
    for (const auto& [name, content] : files) {
        wantViews.push_back(highlight::Highlighter(1 << 20)
                                .ServeFile(Context::Background(), content, name, "")
                                ->HTML.Str());
        highlight::Budget budget;
        wantCode.push_back(highlight::Code(content, highlight::DetectLang(name), budget).Str());
    }

    std::vector<std::thread> threads;
    std::vector<int> failures(16, 0);
    for (int t = 0; t < 16; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                size_t i = static_cast<size_t>(t + round) % files.size();
                const auto& [name, content] = files[i];
                std::string key = round % 2 ? "r:c:" + name : "";
                failures[t] +=
                    highlighter.ServeFile(Context::Background(), content, name, key)->HTML.Str() !=
                    wantViews[i];
                highlight::Budget budget;
                failures[t] +=
                    highlight::Code(content, highlight::DetectLang(name), budget).Str() !=
                    wantCode[i];
                std::string renderKey = round % 3 ? "doc" + std::to_string(round % 4) : "";
                failures[t] += renderer.Render(source, renderKey, context).Str() != wantRendered;
                failures[t] += markdown::ToPlaintext(source) != wantPlain;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 16; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// The library marks the extensions' inline characters in one table for the process: a parse
// that ended must not take them from another still in its inline pass, and no lock may make the
// parses take turns. Long documents keep many inline passes running at once.
TEST(Threads, ParsesKeepTheirBareLinksAndStrikethrough) {
    ASSERT_TRUE(markdown::parsesRunTogether());
    std::string source;
    for (int i = 0; i < 300; ++i) {
        source +=
            "~~gone~~ see www.example.com/" + std::to_string(i) + " or https://a.example/\n\n";
    }
    markdown::Renderer renderer;
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 25; ++round) {
                // A text of its own each time, so that none comes from the renderer's cache.
                const std::string html =
                    renderer.Render(source + std::to_string(t * 100 + round)).Str();
                failures[t] +=
                    testing::Count(html, "<del>") != 300 || testing::Count(html, "<a href") != 600;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

// Costly documents (80 KB of "*a" may take 20 MB) rendered from many threads at once, small ones
// among them: every one ends with what it renders alone, and one whose context has already
// ended leaves with its error.
TEST(Threads, CostlyRendersTakeTurns) {
    markdown::Renderer renderer;
    auto costly = [](int n) {
        std::string text = std::to_string(n) + " ";
        while (text.size() < 80000) text += "*a";
        return text;
    };
    const std::string want = markdown::Renderer().Render(costly(0)).Str();
    auto [ended, end] = WithCancel(Context::Background());
    end();
    std::vector<std::thread> threads;
    std::vector<int> failures(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            if (t == 7) {
                for (int round = 0; round < 20; ++round) {
                    failures[t] += renderer.Render("~~small~~ " + std::to_string(round)).Str() !=
                                   "<p><del>small</del> " + std::to_string(round) + "</p>\n";
                }
                return;
            }
            for (int round = 0; round < 2; ++round) {
                const int n = t * 10 + round;
                const std::string html = renderer.Render(costly(n)).Str();
                failures[t] += html.substr(html.find(' ')) != want.substr(want.find(' ')) ||
                               !html.starts_with("<p>" + std::to_string(n) + " ");
                failures[t] += static_cast<bool>(renderer.Render(ended, costly(100 + n)));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace vq
