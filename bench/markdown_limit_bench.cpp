// Render of Markdown files at the size a repository page renders (MAX_RENDER_BYTES, 10 MiB):
// shapes that cost naive parsers the square of their size, or nodes by the million, beside an
// ordinary document of the same size. Each row runs in a process of its own, so that its peak
// resident memory is its own and no row inherits the heap another left behind; wall and CPU
// time of the one render, its peak memory and the bytes of HTML. The goal is a ratio against
// the ordinary document: every hostile shape within 3x its time and its peak memory.
#include <sys/resource.h>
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

constexpr size_t kBytes = 10 << 20;

double nowMillis(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

std::string repeat(std::string_view piece, size_t bytes) {
    std::string out;
    out.reserve(bytes);
    while (out.size() + piece.size() <= bytes) out += piece;
    return out;
}

// A README's usual mix, repeated: headings, prose with inline markup and links, lists, a
// table, quotes and fenced code.
std::string ordinary(size_t bytes) {
    return repeat(
        "## Building from source\n\n"
        "The project builds with **CMake** and _Ninja_; see the [install guide](docs/install.md) "
        "and https://example.com/build for the packages each system needs. Run `make test` "
        "before sending a patch, and read CONTRIBUTING.md first.\n\n"
        "1. Clone the repository.\n2. Configure with `cmake -S . -B build`.\n"
        "3. Build with `cmake --build build`.\n\n"
        "- [x] Linux\n- [ ] Windows\n\n"
        "| option | default | meaning |\n|---|---|---|\n| `WERROR` | off | warnings are errors |\n"
        "| `SANITIZE` | none | address or thread |\n\n"
        "> Note: older compilers are not supported; ~~gcc 9~~ is too old.\n\n"
        "```cpp\nint main(int argc, char** argv) {\n    return run(argc, argv);\n}\n```\n\n",
        bytes);
}

std::string prose(size_t bytes) {
    return repeat("The quick brown fox jumps over the lazy dog. ", bytes);
}

// `share` bytes of `piece` in paragraphs of about 1 KB, then 0.5 MB of prose in paragraphs.
std::string filled(std::string_view piece, size_t share) {
    std::string out;
    while (out.size() < share) out += repeat(piece, 1000) + "\n\n";
    while (out.size() < share + 500000) out += prose(1000) + "\n\n";
    return out;
}

struct Row {
    const char* name;
    std::function<std::string(size_t)> make;
};

const std::vector<Row> rows = {
    {"ordinary document", ordinary},
    {"prose", prose},
    {"release log",
     [](size_t n) {
         return repeat(
             "* [[`0a1b2c3d4e`](https://example.com/node/commit/0a1b2c3d4e)] - **fs**: "
             "keep the mode of copied files (Ann Author) "
             "[#41234](https://example.com/node/pull/41234)\n",
             n);
     }},
    {"*a", [](size_t n) { return repeat("*a", n); }},
    {"*_ runs", [](size_t n) { return repeat("*_", n); }},
    {"a**b", [](size_t n) { return repeat("a**b", n); }},
    {"~~a", [](size_t n) { return repeat("~~a", n); }},
    {"[ runs", [](size_t n) { return repeat("[", n); }},
    {"[a]( links", [](size_t n) { return repeat("[a](", n); }},
    {"![[ images", [](size_t n) { return repeat("![[", n); }},
    {"[a][b] references", [](size_t n) { return repeat("[a][b]", n); }},
    {"> runs", [](size_t n) { return repeat(">", n - 2) + "a\n"; }},
    {"> lines", [](size_t n) { return repeat("> a\n", n); }},
    {"backtick runs", [](size_t n) { return repeat("``a`", n); }},
    {"growing backtick runs",
     [](size_t n) {
         std::string out;
         for (size_t k = 1; out.size() + k + 1 <= n; k = k % 2000 + 1)
             out += std::string(k, '`') + "a";
         return out;
     }},
    {"<a tags", [](size_t n) { return repeat("<a>", n); }},
    {"www. links", [](size_t n) { return repeat("www.a.bc ", n); }},
    {"a@b.c addresses", [](size_t n) { return repeat("a@b.c ", n); }},
    {"- nesting", [](size_t n) { return repeat("- ", n / 2) + "a\n"; }},
    {"list lines", [](size_t n) { return repeat("- a\n", n); }},
    {"table cells", [](size_t n) { return "|a|b|\n|-|-|\n" + repeat("|x|y|\n", n - 12); }},
    {"&amp; entities", [](size_t n) { return repeat("&amp;", n); }},
    {"\\* escapes", [](size_t n) { return repeat("\\*", n); }},
    {"hard breaks", [](size_t n) { return repeat("a  \n", n); }},
    {"\" quotes", [](size_t n) { return repeat("\"", n); }},
    // The dearest shapes in paragraphs of 1 KB, as much of them as the parse budget takes,
    // then 0.5 MB of prose: the most a document rendered in full may cost (these are smaller
    // than the others, which all show as text).
    {"budget: *a paragraphs", [](size_t) { return filled("*a", 800000); }},
    {"budget: [a]( paragraphs", [](size_t) { return filled("[a](", 620000); }},
    {"budget: a@b.c paragraphs", [](size_t) { return filled("a@b.c ", 680000); }},
    {"budget: <b> paragraphs", [](size_t) { return filled("<b>", 1700000); }},
    {"budget: list lines", [](size_t) { return repeat("- a\n", 650000) + "\n" + prose(500000); }},
    {"budget: ordinary, 5 MB", [](size_t) { return ordinary(5 << 20); }},
};

struct Figures {
    double wallMs = 0;
    double cpuMs = 0;
    long peakMB = 0;
    size_t htmlBytes = 0;
    bool rendered = false;  // not shown as text under the notice
};

// Renders the row's text in a child of its own; the figures come back through a pipe.
Figures measure(const Row& row) {
    int fds[2];
    if (pipe(fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        const std::string text = row.make(kBytes);
        auto renderer = vq::markdown::New();
        const double wall = nowMillis(CLOCK_MONOTONIC);
        const double cpu = nowMillis(CLOCK_PROCESS_CPUTIME_ID);
        const auto html =
            renderer->Render(text, "bench", vq::markdown::LinkContext{"r", "main", ""});
        Figures f{nowMillis(CLOCK_MONOTONIC) - wall, nowMillis(CLOCK_PROCESS_CPUTIME_ID) - cpu, 0,
                  html.Str().size(), !html.Str().starts_with("<p><em>This document is too large")};
        if (write(fds[1], &f, sizeof f) != sizeof f) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    Figures f;
    const bool got = read(fds[0], &f, sizeof f) == sizeof f;
    close(fds[0]);
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    if (!got) return {};
    f.peakMB = usage.ru_maxrss / 1024;
    return f;
}

}  // namespace

// An argument keeps only the rows whose name contains it (the ordinary document always runs,
// as the peer of the others).
int main(int argc, char** argv) {
    vq::TuneAllocator();
    const std::string only = argc > 1 ? argv[1] : "";
    std::printf("%-26s %9s %9s %8s %8s %-8s %7s %7s\n", "document (10 MiB)", "wall ms", "cpu ms",
                "peak MB", "HTML MB", "shown", "time x", "mem x");
    std::fflush(stdout);
    Figures peer;
    bool met = true;
    for (const auto& row : rows) {
        const bool isPeer = &row == &rows.front();
        if (!isPeer && std::string_view(row.name).find(only) == std::string_view::npos) continue;
        const Figures f = measure(row);
        if (isPeer) peer = f;
        const double time = f.cpuMs / std::max(peer.cpuMs, 1.0);
        const double memory = double(f.peakMB) / std::max(peer.peakMB, 1L);
        met = met && time <= 3 && memory <= 3 && f.peakMB > 0;
        std::printf("%-26s %9.0f %9.0f %8ld %8.1f %-8s %6.2fx %6.2fx\n", row.name, f.wallMs,
                    f.cpuMs, f.peakMB, f.htmlBytes / 1048576.0, f.rendered ? "rendered" : "as text",
                    time, memory);
        std::fflush(stdout);
    }
    std::printf(
        "goal: every shape within 3x the ordinary document's CPU time and peak memory: %s\n",
        met ? "met" : "missed");
}
