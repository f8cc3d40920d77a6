// The unified diff model: git's patch text (or an uploaded patch file) read into files, hunks
// and lines, each line rendered to escaped, highlighted HTML with its line numbers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "html/html.hpp"

namespace vq::highlight {

class Budget;

// What one diff may cost to show: the memory its prepared form holds (as diffSize counts it)
// and the bytes the diff view writes for it. A file whose hunks would pass it is shown
// without them, and a diff whose files alone would is not shown at all. Diffs of tiny lines
// made pages sixty times their text: 600 MB for a commit within MAX_RENDER_BYTES. The largest
// real diffs make about 30 MB: a rename across 1,054 files of a large C++ library (7.4 MB of
// diff, 77,000 rows) and the first commit of a shell tool's repository (4.4 MB, 110,000 rows).
inline constexpr int64_t maxDiffBytes = int64_t(32) << 20;

// "modified" (the default), "added", "deleted", "renamed" or "copied".
using DiffStatus = std::string;

struct RenderedRow {
    std::string Type;      // "add", "del" or "context"
    int64_t OldLine = -1;  // -1: no line on that side
    int64_t NewLine = -1;
    html::TrustedHTML HTML;
};

struct RenderedHunk {
    std::string Header;  // the "@@" line as it stands
    std::vector<RenderedRow> Rows;
};

struct RenderedDiffFile {
    std::string OldPath;
    std::string NewPath;
    DiffStatus Status = "modified";
    int64_t Added = 0;
    int64_t Removed = 0;
    bool IsBinary = false;
    int64_t BinaryFrom = 0;
    int64_t BinaryTo = 0;
    bool HasBinarySize = false;  // binary, and its new size was learnt
    std::vector<RenderedHunk> Hunks;
    bool TooLarge = false;  // its hunks are left out: they would pass maxDiffBytes
    int64_t HunkBytes = 0;  // the bytes of its hunks' lines in the diff text
};

// The files of a diff in order. When they would pass maxDiffBytes even without their hunks,
// none are kept and TooLarge is set.
struct RenderedDiff : std::vector<RenderedDiffFile> {
    using vector::vector;
    bool TooLarge = false;
};

// Sizes of blobs by object id, keyed as the ids were given; missing objects are left out.
using BlobSizeFunc =
    std::function<Result<std::map<std::string, int64_t>>(const std::vector<std::string>& ids)>;

struct parsedLine {
    std::string typ;  // "add", "del" or "context"
    std::string content;
};

struct parsedHunk {
    std::string header;
    int64_t oldStart = 1;
    int64_t newStart = 1;
    std::vector<parsedLine> lines;
};

struct ParsedFile {
    std::string OldPath;
    std::string NewPath;
    DiffStatus Status = "modified";
    int64_t Added = 0;
    int64_t Removed = 0;
    bool IsBinary = false;
    int64_t BinaryOldSize = 0;
    int64_t BinaryNewSize = 0;
    bool hasOldSize = false;
    bool hasNewSize = false;
    std::string oldBlob;  // from the "index" line, kept only for a "Binary files" line
    std::string newBlob;
    std::vector<parsedHunk> hunks;
    bool TooLarge = false;  // its lines were not kept: they would pass what was left
    int64_t HunkBytes = 0;
};

struct ParsedDiff {
    std::vector<ParsedFile> files;
    bool TooLarge = false;  // the files alone would pass the room: none are kept
};

// The files of a diff in their order; `sizes` (may be empty) fills the sizes of binary files.
// The files with the lines they keep hold at most `room` bytes as diffSize would count them
// rendered, the lines' text for their HTML: the hunks of files past it are left out, the
// last files' first, and a file whose lines would not fit keeps none.
ParsedDiff parseDiff(std::string_view text, const BlobSizeFunc& sizes = {},
                     int64_t room = maxDiffBytes);
void fillBlobSizes(std::vector<ParsedFile>& files, const BlobSizeFunc& sizes);

// One HTML text per line of the hunk; `lang` empty leaves the lines escaped only, and so does
// a spent budget for the lines it did not reach. Each line's row takes its size from `room`
// as diffSize counts it; once that is spent the lines end early.
std::vector<html::TrustedHTML> highlightHunk(const parsedHunk& hunk, std::string_view lang,
                                             Budget& budget, int64_t& room);
std::vector<RenderedRow> buildRows(const parsedHunk& hunk, std::vector<html::TrustedHTML> lines);

// What a hunk header ("@@ -a,b +c,d @@") gives: where each side starts and how many lines it
// has, a count left out being 1.
struct HunkRange {
    int64_t oldStart = 0;
    int64_t oldCount = 0;
    int64_t newStart = 0;
    int64_t newCount = 0;
};
// None for a line that is no hunk header.
std::optional<HunkRange> parseHunkHeader(std::string_view line);

// The path a "diff --git" line names on its new side.
std::string diffGitNewPath(std::string_view line);
// The path of a "---"/"+++" line: prefix, one trailing TAB and the side's "a/" or "b/" removed.
std::string trimDiffPath(std::string_view line, std::string_view linePrefix,
                         std::string_view sidePrefix);
// A path git wrote as a C-style quoted string, decoded; any other text as it stands.
std::string unquotePath(std::string_view text);
// HTML escaping of & < > with control characters (but TAB and LF) shown as ^X markers and
// invalid UTF-8 as U+FFFD. It stops once `out` holds more than `limit` bytes: a control
// character takes 33.
void escapeHTMLAndCtrl(std::string& out, std::string_view text, size_t limit = SIZE_MAX);

// The memory a prepared diff holds, as the diff cache and maxDiffBytes count it: its records
// with their texts.
int64_t diffSize(const RenderedDiff& files);

}  // namespace vq::highlight
