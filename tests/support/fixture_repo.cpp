/*
 * Builds a bare git repository from one command stream held in memory. MakeRepo creates the empty
 * repository, appends commits, files, branches and tags to a Stream, then pipes the text to a
 * single git fast-import. Commands name commits by mark, so a commit must be written before a from
 * or merge line refers to it, and file lines belong to the commit written last. Contents, names
 * and dates are fixed, which keeps the commit ids stable.
 */
#include "support/fixture_repo.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <vector>

#include "support/process.hpp"

namespace vq::testing::fixture {

namespace {

// A 1x1 PNG image.
const std::string pngBytes(
    "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\n"
    "IDAT\x78\x9c\x63\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82",
    67);

// The blank line between the numbered items makes that list loose, while the bulleted one stays
// tight. URL schemes ignore case, so the mixed-case link is a javascript: link too.
const std::string readmeText = R"md(# Fixture

A repository for the code pages' tests.

| Left | Centre | Right |
|:-----|:------:|------:|
| a    |   b    |     c |
| long left cell | x | 1 |

- [x] tight and done
- [ ] tight and open

1. [x] loose and done

2. [ ] loose and open

```cpp
int main() { return 0; }
```

```
no language <b>here</b>
```

<div align="center"><b>raw</b> <u>HTML</u> <script>alert(1)</script></div>

[javascript](javascript:alert(1)) [data](data:text/html,x) <a href="JaVaScRiPt:alert(1)">mixed</a>
[guide](docs/guide/README.md) [anchor](#fixture) [absolute](/src/big.c) https://example.com
![logo](assets/logo.png)
)md";

// Relative links start from docs/guide/, so ../../ reaches the repository's root. MakeRepo stores
// no img/missing.png, which leaves that image link dangling.
const std::string guideText = R"md(# Guide

See [setup](setup.md), the [top](../../README.md), the [C source](/src/big.c#L10)
and [a section](#guide).

![logo](../../assets/logo.png) ![here](./img/missing.png)
)md";

// Quotes a path the way fast-import reads it, C style, when it holds a control or non-ASCII byte,
// a quote or a backslash. The byte 0xe9 becomes \351. Blanks need no quoting here because the path
// runs to the end of its line.
std::string quotePath(std::string_view path) {
    bool plain = true;
    for (unsigned char c : path) plain = plain && c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    if (plain && !path.starts_with('"')) return std::string(path);
    std::string quoted = "\"";
    // Unsigned, so that bytes from 0x80 up compare as large values and print as three octal
    // digits.
    for (unsigned char c : path) {
        if (c == '"' || c == '\\') {
            quoted += '\\';
            quoted += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            quoted += fmt::format("\\{:03o}", c);
        } else {
            quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

class Stream {
public:
    void Data(std::string_view bytes) {
        // The byte count tells fast-import where the data ends, so NULs, CRs and a missing final
        // newline survive. The newline added after the bytes is not part of them.
        text_ += fmt::format("data {}\n", bytes.size());
        text_ += bytes;
        text_ += '\n';
    }
    void File(std::string_view path, std::string_view bytes, std::string_view mode = "100644") {
        text_ += fmt::format("M {} inline {}\n", mode, quotePath(path));
        Data(bytes);
    }
    void Commit(std::string_view ref, int mark, std::string_view message) {
        // One minute per mark: commit 1 is dated 1700000060. A clock reading here would change the
        // ids on every run.
        const int64_t when = 1700000000 + int64_t{mark} * 60;
        text_ += fmt::format("commit refs/heads/{}\nmark :{}\n", ref, mark);
        text_ += fmt::format("author Ada Author <ada@example.com> {} +0000\n", when);
        text_ += fmt::format("committer Cy Committer <cy@example.com> {} +0100\n", when);
        Data(message);
    }
    void Line(std::string_view line) {
        text_ += line;
        text_ += '\n';
    }
    const std::string& Text() const { return text_; }

private:
    std::string text_;
};

}  // namespace

std::string BigSource(bool cpp) {
    std::string out = cpp ? "// big.cpp: generated source for the code pages' tests.\n"
                            "#include <string>\n#include <vector>\n\nnamespace fixture {\n"
                          : "/* big.c: generated source for the code pages' tests. */\n"
                            "#include <stdio.h>\n#include <string.h>\n\n#define LIMIT 100\n";
    int lines = 5;
    // Stops while there is room for the closing line and at least one blank. From 5 header lines,
    // 384 C++ functions of 13 lines or 416 C functions of 12 both reach 4,997; two blanks and the
    // closing line make 5,000. A change to a template's line count must be matched in the count
    // added below.
    for (int n = 1; lines + 13 <= bigLines - 2; ++n) {
        if (cpp) {
            out += fmt::format(
                "\n// Doubles the value past the limit; counts calls in a static.\n"
                "template <typename T>\nT function_{0:04}(T value) {{\n"
                "    static int calls = 0;\n    const std::string name = \"function_{0:04}\";\n"
                "    auto result = value + {0};\n    if (result > 0x{0:x} && ++calls) {{\n"
                "        return result * 2.5;\n    }}\n"
                "    std::vector<T> seen{{value, result}};\n"
                "    return seen.back(); /* the last */\n}}\n",
                n);
        } else {
            out += fmt::format(
                "\n/* Doubles the value past the limit. */\n"
                "static int function_{0:04}(int value)\n{{\n"
                "    const char *name = \"function_{0:04}\\n\";\n"
                "    int result = value + {0};\n    if (result > LIMIT) {{\n"
                "        return result * 2; // twice\n    }}\n"
                "    printf(\"%s %d\", name, result);\n    return result & 0x{0:x};\n"
                "}}\n",
                n);
        }
        lines += cpp ? 13 : 12;
    }
    while (lines < bigLines - 1) {
        out += "\n";
        ++lines;
    }
    out += cpp ? "}  // namespace fixture\n" : "/* end */\n";
    return out;
}

Result<void> MakeRepo(const std::string& gitDir) {
    auto init = RunProcess({"git", "init", "--quiet", "--bare", "--initial-branch=main", gitDir});
    if (init.status != 0) return Fail("git init: {}", init.err);

    Stream s;
    s.Commit(mainBranch, 1, "Add the fixture files\n\nEverything the code pages show.\n");
    s.File(readme, readmeText);
    s.File(guideReadme, guideText);
    s.File(guidePage, "# Setup\n\nBack to the [guide](README.md).\n");
    s.File(bigC, BigSource(false));
    s.File(bigCpp, BigSource(true));
    s.File(png, pngBytes);
    std::string nul(8100, 'a');
    // Index 7999 is the last of the first 8,000 bytes, the part git searches for a NUL to tell
    // binary from text; index 8000 lies just past it.
    nul[7999] = '\0';
    s.File(nulAt7999, nul);
    nul[7999] = 'a';
    nul[8000] = '\0';
    s.File(nulAt8000, nul);
    s.File(crlf, "one\r\ntwo\r\nthree");
    s.File(loneCR, "one\rtwo\rthree\r");
    s.File(emptyFile, "");
    std::string minified;
    while (minified.size() < longLineBytes) minified += "var a=function(b){return b*2};";
    // Cuts any overshoot of the loop. The piece is 30 bytes, so 10,000 copies fit exactly now.
    minified.resize(longLineBytes);
    s.File(longLine, minified);
    s.File(nonUTF8Name, "Latin-1 name\n");
    s.File(blankName, "blank in the name\n");
    s.File(hashName, "hash in the name\n");
    s.File(percentName, "percent in the name\n");
    // A symlink's blob is its target path, so a trailing newline would become part of the target.
    s.File(symlink, "README.md", "120000");
    s.File(executable, "#!/bin/sh\necho run\n", "100755");
    s.File(".gitmodules", "[submodule \"vendor/lib\"]\n\tpath = vendor/lib\n\turl = ../lib.git\n");
    // A gitlink names a commit and has no blob, so it cannot go through File, which sends inline
    // data. The commit need not exist in this repository.
    s.Line(fmt::format("M 160000 {} {}", submoduleCommit, submodule));
    s.File(counter, "1\n");

    // Without a from line each commit continues its branch's tip and inherits its files, so only
    // the counter is sent. Mark, commit number and counter value agree.
    for (int n = 2; n <= historyCommits; ++n) {
        s.Commit(mainBranch, n, fmt::format("Count to {}\n", n));
        s.File(counter, fmt::format("{}\n", n));
    }
    // Commit 2990, so main has ten commits that the feature branch lacks.
    constexpr int branchPoint = historyCommits - 10;
    for (int i = 1; i <= featureCommits; ++i) {
        const int mark = historyCommits + i;
        s.Commit(featureBranch, mark, fmt::format("Feature step {}\n", i));
        // Only the branch's first commit needs a parent named; later ones follow the tip. The line
        // must come after the message and before the file changes.
        if (i == 1) s.Line(fmt::format("from :{}", branchPoint));
        s.File(fmt::format("feature/step-{}.txt", i), fmt::format("step {}\n", i));
    }
    const int merge = historyCommits + featureCommits + 1;
    s.Commit(mainBranch, merge, "Merge branch 'feature'\n");
    s.Line(fmt::format("from :{}", historyCommits));
    // Adds a second parent but merges no files: the tree stays that of commit 3000, without the
    // feature/step files.
    s.Line(fmt::format("merge :{}", historyCommits + featureCommits));
    // A reset with a from line creates a ref without a new commit; here the branch starts at
    // commit 1500.
    s.Line(fmt::format("reset refs/heads/{}\nfrom :{}\n", slashBranch, historyCommits / 2));
    s.Line(fmt::format("reset refs/tags/{}\nfrom :100\n", lightweightTag));
    // Unlike the reset above, this makes a tag object with its own tagger, date and message, which
    // must follow in this order.
    s.Line(fmt::format("tag {}\nfrom :{}", annotatedTag, merge));
    s.Line("tagger Cy Committer <cy@example.com> 1800000000 +0000");
    s.Data(std::string(annotatedTagMessage) + "\n");

    ProcessOptions options;
    options.env = {{"GIT_CONFIG_NOSYSTEM", "1"}};
    options.input = s.Text();
    auto imported = RunProcess({"git", "--git-dir", gitDir, "fast-import", "--quiet"}, options);
    if (imported.status != 0) return Fail("git fast-import: {}", imported.err);
    return {};
}

}  // namespace vq::testing::fixture
