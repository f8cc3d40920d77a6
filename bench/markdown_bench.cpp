// Render's thread CPU time for Markdown texts a user may post, each built by repeating one
// pattern to 25,000, 50,000 and 100,000 bytes: the median of 5 runs at each size and the growth
// per doubling. A text in reach of a post must render in time linear in its size. The allocator
// is set up as the server's; each row runs in a process of its own, so that no row inherits the
// allocator state another left behind.
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/alloc.hpp"
#include "markdown/markdown.hpp"

namespace {

double threadMillis() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

std::string repeat(std::string_view piece, size_t bytes) {
    std::string out;
    while (out.size() + piece.size() <= bytes) out += piece;
    return out;
}

std::string comment() {
    return "Thanks for the report. I can reproduce it on `main` with the steps below:\n\n"
           "1. Open the **settings** page and pick *Keys*.\n"
           "2. Paste a key with a trailing blank, see https://example.com/doc#keys.\n\n"
           "```cpp\nint main() { return run(argc, argv); }\n```\n\n"
           "> The key was refused.\n\n| field | value |\n|---|---|\n| name | laptop |\n\n";
}

struct Row {
    const char* name;
    std::function<std::string(size_t)> make;
};

const std::vector<Row> rows = {
    {"wide header and delimiter",
     [](size_t n) {
         size_t cols = (n - 2) / 3;
         return repeat("|", cols + 1) + "\n|" + repeat("-|", cols);
     }},
    {"two columns, one wide body row",
     [](size_t n) { return "|a|b|\n|-|-|\n" + repeat("|", n - 12); }},
    {"www._", [](size_t n) { return repeat("www._", n); }},
    {"a@b.", [](size_t n) { return repeat("a@b.", n); }},
    {"www.a.bc))", [](size_t n) { return "www.a.bc" + repeat(")", n - 8); }},
    {"addresses on one line", [](size_t n) { return repeat("Mail a@b.example now. ", n); }},
    {"<b><i><u>x</b>", [](size_t n) { return repeat("<b><i><u>x</b>", n); }},
    {"fences of language zz", [](size_t n) { return repeat("```zz\nx\n```\n", n); }},
    {"table rows",
     [](size_t n) { return "|a|b|\n|-|-|\n" + repeat("|x|y|\n", n - 12); }},
    {"task items", [](size_t n) { return repeat("- [ ] a\n", n); }},
    {"*_ runs", [](size_t n) { return repeat("*_", n); }},
    {"> nesting", [](size_t n) { return repeat("> ", n / 4) + "a\n" + repeat("a ", n / 4); }},
    {"a**b", [](size_t n) { return repeat("a**b", n); }},
    {"link reference definitions",
     [](size_t n) {
         std::string out;
         for (int i = 0; out.size() < n - 40; ++i) {
             out += "[r" + std::to_string(i) + "]: /u" + std::to_string(i) + "\n";
         }
         return out;
     }},
    {"backtick runs", [](size_t n) { return repeat("``a`", n); }},
    {"prose", [](size_t n) { return repeat("The quick brown fox jumps over the lazy dog. ", n); }},
    {"list-indent nesting",
     [](size_t n) {
         std::string out;
         for (int depth = 0; out.size() < n;) {
             std::string line = std::string(2 * depth, ' ') + "- a\n";
             if (out.size() + line.size() > n) break;
             out += line;
             depth = (depth + 1) % 200;
         }
         return out;
     }},
    {"realistic comment", [](size_t n) { return repeat(comment(), n); }},
};

double medianMillis(const std::string& text) {
    std::vector<double> runs;
    for (int i = 0; i < 5; ++i) {
        auto renderer = vq::markdown::New();
        double start = threadMillis();
        auto html = renderer->Render(text);
        runs.push_back(threadMillis() - start);
    }
    std::sort(runs.begin(), runs.end());
    return runs[2];
}

}  // namespace

// An argument keeps only the rows whose name contains it; a second renders that row once at that
// many bytes (both for a profiler).
int main(int argc, char** argv) {
    vq::TuneAllocator();
    const std::string only = argc > 1 ? argv[1] : "";
    if (argc > 2) {
        for (const auto& row : rows) {
            if (std::string_view(row.name).find(only) == std::string_view::npos) continue;
            auto renderer = vq::markdown::New();
            renderer->Render(row.make(std::stoul(argv[2])));
        }
        return 0;
    }
    const size_t sizes[] = {25000, 50000, 100000};
    std::printf("%-32s %10s %10s %10s %8s\n", "text", "25 KB ms", "50 KB ms", "100 KB ms",
                "growth");
    bool met = true;
    std::fflush(stdout);
    for (const auto& row : rows) {
        if (std::string_view(row.name).find(only) == std::string_view::npos) continue;
        const pid_t child = fork();
        if (child == 0) {
            double ms[3];
            for (int i = 0; i < 3; ++i) ms[i] = medianMillis(row.make(sizes[i]));
            // Below a millisecond the ratio is noise; the floor keeps it meaningful.
            double growth = std::max(ms[2], 1.0) / std::max(ms[1], 1.0);
            std::printf("%-32s %10.1f %10.1f %10.1f %7.2fx\n", row.name, ms[0], ms[1], ms[2],
                        growth);
            std::fflush(stdout);
            _exit(ms[2] < 100 && growth <= 2.5 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        met = met && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    std::printf("goals: every 100 KB text under 100 ms, growth per doubling at most 2.5x: %s\n",
                met ? "met" : "missed");
}
