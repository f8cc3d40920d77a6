// A bare repository for the code pages' tests, made with git fast-import in well under a
// second: long history, branches, both kinds of tags, a merge, large sources, binaries, Markdown
// with tables, task lists, code, raw HTML and hostile links, awkward names and line ends, a
// symlink, an executable and a submodule. Commit ids are the same on every run.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::testing::fixture {

// Refs. `main` holds the merge of `feature`; `topic/slash` is a branch with a slash;
// `lightweight` is a tag naming a commit, `v1.0` an annotated tag of `main`'s tip.
inline constexpr std::string_view mainBranch = "main";
inline constexpr std::string_view featureBranch = "feature";
inline constexpr std::string_view slashBranch = "topic/slash";
inline constexpr std::string_view lightweightTag = "v0.1";
inline constexpr std::string_view annotatedTag = "v1.0";
inline constexpr std::string_view annotatedTagMessage = "Release 1.0";

// Commits reachable from main: the history, the feature branch's commits and the merge.
inline constexpr int historyCommits = 3000;
inline constexpr int featureCommits = 5;
inline constexpr int mainCommits = historyCommits + featureCommits + 1;

// Files of main's tip.
inline constexpr std::string_view bigC = "src/big.c";      // 5,000 lines
inline constexpr std::string_view bigCpp = "src/big.cpp";  // 5,000 lines
inline constexpr int bigLines = 5000;
inline constexpr std::string_view png = "assets/logo.png";          // a 1x1 PNG image
inline constexpr std::string_view nulAt7999 = "data/nul-7999.bin";  // NUL at byte 7999
inline constexpr std::string_view nulAt8000 = "data/nul-8000.bin";  // NUL at byte 8000, text
inline constexpr std::string_view readme = "README.md";
inline constexpr std::string_view guideReadme = "docs/guide/README.md";
inline constexpr std::string_view guidePage = "docs/guide/setup.md";
inline constexpr std::string_view crlf = "text/crlf.txt";       // "one\r\ntwo\r\nthree"
inline constexpr std::string_view loneCR = "text/lone-cr.txt";  // "one\rtwo\rthree\r"
inline constexpr std::string_view emptyFile = "text/empty.txt";
inline constexpr std::string_view longLine = "text/minified.js";  // one line of 300,000 bytes
inline constexpr size_t longLineBytes = 300000;
inline constexpr std::string_view nonUTF8Name = "names/caf\xe9.txt";  // Latin-1, not UTF-8
inline constexpr std::string_view blankName = "names/with blank.txt";
inline constexpr std::string_view hashName = "names/#hash.txt";
inline constexpr std::string_view percentName = "names/100%.txt";
inline constexpr std::string_view symlink = "link-to-readme";  // -> README.md
inline constexpr std::string_view executable = "scripts/run.sh";
inline constexpr std::string_view submodule = "vendor/lib";  // gitlink, see submoduleCommit
inline constexpr std::string_view submoduleCommit = "0123456789abcdef0123456789abcdef01234567";
// Changed by every commit of the history: its content is the commit's number.
inline constexpr std::string_view counter = "counter.txt";

// The 5,000-line C (or C++) source stored in the repository.
std::string BigSource(bool cpp);

// Makes the bare repository at `gitDir` (which must not exist yet) with `git fast-import`.
Result<void> MakeRepo(const std::string& gitDir);

}  // namespace vq::testing::fixture
