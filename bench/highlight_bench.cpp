// Timings of the highlighter and the Markdown renderer on this machine, in CPU time (the
// machine may be shared): the line table of the fixture's 5,000-line C++ file against the
// tokeniser alone (first call and warm median), and Render, ToPlaintext or blobTable of the
// oversized inputs that once took seconds and gigabytes. Each input runs in a process of its
// own so that the peak memory printed is its own.
#include <sys/resource.h>

#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <QString>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "highlight/highlight.hpp"
#include "markdown/markdown.hpp"
#include "support/fixture_repo.hpp"

namespace {

// CPU time of the process so far; the machine may be shared, so this is what the figures use.
double cpuMillis() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long peakMB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024;
}

std::string repeat(std::string_view piece, size_t bytes) {
    std::string out;
    while (out.size() + piece.size() <= bytes) out += piece;
    return out;
}

// The oversized inputs, each about `bytes` long.
std::map<std::string, std::function<std::string(size_t)>> inputs = {
    // A header of 2,000 columns over one-cell rows.
    {"wide-table",
     [](size_t bytes) {
         std::string header = repeat("|a", 4000) + "|\n" + repeat("|-", 4000) + "|\n";
         return header + repeat("a\n", bytes - header.size());
     }},
    {"nested-div", [](size_t bytes) { return repeat("<div>", bytes); }},
    {"nested-quote", [](size_t bytes) { return repeat(">", bytes - 1) + "a"; }},
    {"nested-list", [](size_t bytes) { return repeat("- ", bytes - 1) + "a"; }},
    {"nested-emphasis",
     [](size_t bytes) { return repeat("*a ", bytes / 2) + repeat("b*", bytes / 4); }},
    {"nested-links",
     [](size_t bytes) { return repeat("[", bytes / 2) + repeat("](u)", bytes / 8); }},
    // Formatting elements that every new paragraph reopens.
    {"reopened-formatting",
     [](size_t bytes) {
         std::string out;
         for (int i = 0; out.size() < bytes / 2; ++i) out += "<b id=b" + std::to_string(i) + ">";
         return out + repeat("<p>x", bytes / 2);
     }},
    {"many-tables", [](size_t bytes) { return repeat("|a|b|c|\n|-|-|-|\n|1|2|3|\n\n", bytes); }},
};

// The peer: the tokeniser alone over the same lines, its formats discarded.
class Discard : public KSyntaxHighlighting::AbstractHighlighter {
public:
    void Run(const std::string& text) {
        KSyntaxHighlighting::State state;
        size_t pos = 0;
        while (pos < text.size()) {
            size_t end = text.find('\n', pos);
            if (end == std::string::npos) end = text.size();
            QString line = QString::fromUtf8(text.data() + pos, static_cast<int>(end - pos));
            state = highlightLine(line, state);
            pos = end + 1;
        }
    }

protected:
    void applyFormat(int, int, const KSyntaxHighlighting::Format&) override {}
};

void tokeniseAlone(const std::string& text, const char* language) {
    static KSyntaxHighlighting::Repository repository;
    Discard highlighter;
    highlighter.setDefinition(repository.definitionForName(QString::fromUtf8(language)));
    highlighter.Run(text);
}

std::string minifiedScript(size_t bytes) {
    return repeat("var a=function(b,c){return b+c*2/(c-1)};if(a(1,2)>3){a=\"s\"+'t'}", bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "table") {
        // The fixture repository's 5,000-line C++ file.
        const std::string source = vq::testing::fixture::BigSource(true);
        auto median = [](std::vector<double> times) {
            std::ranges::sort(times);
            return times[times.size() / 2];
        };
        // The whole file, however long it takes, to compare with the library's whole pass.
        auto table = [&] {
            vq::highlight::Budget unbounded(vq::Context::Background(), std::chrono::hours(1));
            vq::highlight::blobTable(source, "C++", unbounded);
        };
        double start = cpuMillis();
        table();
        const double first = cpuMillis() - start;
        std::vector<double> warm, alone;
        for (int i = 0; i < 15; ++i) {
            start = cpuMillis();
            table();
            warm.push_back(cpuMillis() - start);
            start = cpuMillis();
            tokeniseAlone(source, "C++");
            alone.push_back(cpuMillis() - start);
        }
        std::printf(
            "blobTable of %d lines: first %.1f ms, warm median %.1f ms CPU; the library "
            "alone %.1f ms; ratio %.2f; peak %ld MB\n",
            vq::testing::fixture::bigLines, first, median(warm), median(alone),
            median(warm) / median(alone), peakMB());
        return 0;
    }
    if (args.size() == 2 && args[0] == "input") {
        const char* sized = std::getenv("VQ_BENCH_BYTES");
        size_t bytes = sized ? std::stoul(sized) : 100000;
        std::function<size_t()> run;
        std::string source;
        auto renderer = vq::markdown::New();
        if (args[1] == "minified-script") {
            source = minifiedScript(bytes);
            run = [&] {
                vq::highlight::Budget budget;
                return vq::highlight::blobTable(source, "JavaScript", budget).Str().size();
            };
        } else if (args[1] == "minified-lines") {
            // Lines just short enough to be highlighted.
            const char* width = std::getenv("VQ_BENCH_LINE");
            std::string line =
                minifiedScript(width ? std::stoul(width) : vq::highlight::maxHighlightedLine) +
                "\n";
            source = repeat(line, bytes);
            run = [&] {
                vq::highlight::Budget budget;
                return vq::highlight::blobTable(source, "JavaScript", budget).Str().size();
            };
        } else if (args[1].starts_with("plain:")) {
            source = inputs.at(args[1].substr(6))(bytes);
            run = [&] { return vq::markdown::ToPlaintext(source).size(); };
        } else {
            source = inputs.at(args[1])(bytes);
            run = [&] { return renderer->Render(source).Str().size(); };
        }
        // The first call pays for fresh memory pages; a server's later calls reuse them.
        double start = cpuMillis();
        size_t out = run();
        double first = cpuMillis() - start;
        std::vector<double> warm;
        for (int i = 0; i < 5; ++i) {
            start = cpuMillis();
            run();
            warm.push_back(cpuMillis() - start);
        }
        std::ranges::sort(warm);
        std::printf("%-28s %8zu bytes: first %7.1f ms, warm %7.1f ms CPU, peak %4ld MB (%zu out)\n",
                    args[1].c_str(), source.size(), first, warm[warm.size() / 2], peakMB(), out);
        return 0;
    }
    if (args.size() == 1 && args[0] == "list") {
        std::printf("minified-script\nminified-lines\n");
        for (const auto& [name, make] : inputs)
            std::printf("%s\nplain:%s\n", name.c_str(), name.c_str());
        return 0;
    }
    std::fprintf(stderr, "usage: highlight_bench table | input NAME | list\n");
    return 2;
}
