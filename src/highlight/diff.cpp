/*
 * Turns the text of a git diff into HTML rows with line numbers, in two stages under one memory
 * limit. parseDiff walks the text once with a cursor, builds files and hunks, and drops the lines
 * of files that do not fit. PrepareDiff then hands each file to highlightFile, which has
 * highlightHunk make the HTML and buildRows number it. Rendering can make a line longer than its
 * text, so the limit is applied again there, and a file ends up with all of its hunks or none.
 * Both stages charge through recordSize, hunkSize and rowSize, which diffSize also adds up, so the
 * sums must stay in step.
 */
#include "highlight/diff.hpp"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/text.hpp"
#include "highlight/highlight.hpp"

namespace vq::highlight {

namespace {

const RE2 diffGitPattern("^diff --git a/(.+) b/(.+)$");
// Takes abbreviated and full ids alike; the file mode that may follow them is left unmatched.
const RE2 diffIndexPattern("(?i)^index ([0-9a-f]+)\\.\\.([0-9a-f]+)");
// The hunk header with its optional line counts.
const RE2 hunkHeaderPattern("@@ -(\\d+)(?:,(\\d+))? \\+(\\d+)(?:,(\\d+))? @@");

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";
// The same markup that escapeHTMLAndCtrl gives a CR, whose code 13 + 64 is 77, 'M'. highlightHunk
// cuts a line's last CR off before highlighting and appends this afterwards, so the two must
// change together.
constexpr std::string_view crMarker = R"(<span class="diff-ctrl">^M</span>)";

// The lines of a text, split at LF, one at a time: a list of them all would take sixteen bytes
// a line, eight times the text of a diff of empty lines.
class lineCursor {
public:
    // Loads the first line at once, so line() can be read straight after construction. Even an
    // empty text has one line, an empty one.
    explicit lineCursor(std::string_view text) : text_(text) { load(); }
    // A start equal to the size still counts as a line: "a\n" gives "a", then an empty line at
    // offset 2, and the next step moves to 3 and is done.
    bool done() const { return start_ > text_.size(); }
    std::string_view line() const { return line_; }
    void next() {
        start_ += line_.size() + 1;
        load();
    }

private:
    void load() {
        if (done()) return;
        // A last line without LF makes find return npos, which min turns into the end of the text.
        const size_t end = std::min(text_.find('\n', start_), text_.size());
        line_ = text_.substr(start_, end - start_);
    }

    // Not owned. Each line is a view into it, so a line taken earlier stays valid after next(),
    // for as long as the text itself does.
    std::string_view text_;
    size_t start_ = 0;
    std::string_view line_;
};

// What a file's record, a hunk and a row hold, as diffSize counts them.
int64_t recordSize(std::string_view oldPath, std::string_view newPath) {
    return static_cast<int64_t>(sizeof(RenderedDiffFile) + oldPath.size() + newPath.size());
}
int64_t hunkSize(std::string_view header) {
    return static_cast<int64_t>(sizeof(RenderedHunk) + header.size());
}
int64_t rowSize(size_t html) {
    return static_cast<int64_t>(sizeof(RenderedRow) + html);
}

// Accepts both cases; -1 makes unquote refuse the whole string.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Expects a code point of at most 0x10FFFF that is no surrogate, which unquote checks first.
// U+00E9 takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give the bytes C3 A9.
void appendUTF8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// The body of a double-quoted string decoded, or nullopt when it is not a valid one.
std::optional<std::string> unquote(std::string_view body) {
    std::string out;
    out.reserve(body.size());
    for (size_t i = 0; i < body.size();) {
        char c = body[i];
        // Inside a quoted name both are written as escapes, so a bare one means the text is not a
        // single quoted name.
        if (c == '"' || c == '\n') return std::nullopt;
        if (c != '\\') {
            out += c;
            ++i;
            continue;
        }
        if (i + 1 >= body.size()) return std::nullopt;
        char e = body[i + 1];
        // From here on i is past the backslash and the character after it; the numeric branches
        // below read their remaining digits from there.
        i += 2;
        switch (e) {
            case 'a':
                out += '\a';
                continue;
            case 'b':
                out += '\b';
                continue;
            case 'f':
                out += '\f';
                continue;
            case 'n':
                out += '\n';
                continue;
            case 'r':
                out += '\r';
                continue;
            case 't':
                out += '\t';
                continue;
            case 'v':
                out += '\v';
                continue;
            case '\\':
                out += '\\';
                continue;
            case '"':
                out += '"';
                continue;
            default:
                break;
        }
        // An octal escape has exactly three digits and stands for one byte, not for a code point:
        // \303\251 gives the bytes C3 A9, which only together are one UTF-8 character.
        if (e >= '0' && e <= '7') {
            if (i + 2 > body.size()) return std::nullopt;
            int value = e - '0';
            for (int k = 0; k < 2; ++k) {
                char d = body[i + static_cast<size_t>(k)];
                if (d < '0' || d > '7') return std::nullopt;
                value = value * 8 + (d - '0');
            }
            // Three octal digits reach 0777 but a byte ends at 0377, so \400 is refused instead of
            // wrapping to 0.
            if (value > 0377) return std::nullopt;
            out += static_cast<char>(value);
            i += 2;
            continue;
        }
        size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
        if (digits == 0 || i + digits > body.size()) return std::nullopt;
        uint32_t value = 0;
        for (size_t k = 0; k < digits; ++k) {
            int d = hexValue(body[i + k]);
            if (d < 0) return std::nullopt;
            value = value * 16 + static_cast<uint32_t>(d);
        }
        i += digits;
        if (e == 'x') {
            out += static_cast<char>(value);
            continue;
        }
        // Surrogates and values past the last code point have no valid UTF-8 form.
        if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
        appendUTF8(out, value);
    }
    return out;
}

std::string_view baseName(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Git writes an id of zeros for a side that does not exist. An empty id passes as well, since
// all_of holds for an empty range, so fillBlobSizes tests for that separately.
bool isAllZeros(std::string_view id) {
    return std::ranges::all_of(id, [](char c) { return c == '0'; });
}

// Applies one line before the file's first hunk to the file.
void headerLine(ParsedFile& file, std::string_view line, std::string& oldID, std::string& newID) {
    auto rest = [&](std::string_view prefix) { return unquotePath(line.substr(prefix.size())); };
    if (HasPrefix(line, "new file")) {
        file.Status = "added";
    } else if (HasPrefix(line, "deleted file")) {
        file.Status = "deleted";
    } else if (HasPrefix(line, "rename from ")) {
        file.Status = "renamed";
        file.OldPath = rest("rename from ");
    } else if (HasPrefix(line, "rename to ")) {
        file.NewPath = rest("rename to ");
    } else if (HasPrefix(line, "copy from ")) {
        file.Status = "copied";
        file.OldPath = rest("copy from ");
    } else if (HasPrefix(line, "copy to ")) {
        file.NewPath = rest("copy to ");
    } else if (HasPrefix(line, "--- ")) {
        // For /dev/null the name taken from the "diff --git" line stays, so an added or deleted
        // file still has a path on both sides.
        if (line != "--- /dev/null") file.OldPath = trimDiffPath(line, "--- ", "a/");
    } else if (HasPrefix(line, "+++ ")) {
        if (line != "+++ /dev/null") file.NewPath = trimDiffPath(line, "+++ ", "b/");
    } else if (HasPrefix(line, "index ")) {
        // The ids wait in the caller's variables, because only a later "Binary files" line tells
        // that the file is binary and copies them into it.
        std::string a, b;
        if (RE2::PartialMatch(line, diffIndexPattern, &a, &b)) {
            oldID = std::move(a);
            newID = std::move(b);
        }
    } else if (HasPrefix(line, "Binary files ")) {
        file.IsBinary = true;
        file.oldBlob = oldID;
        file.newBlob = newID;
    } else if (line == "GIT binary patch") {
        file.IsBinary = true;
    } else if (HasPrefix(line, "literal ") && file.IsBinary) {
        // A binary patch gives the new content first and the old content second, so the first
        // literal size is the new one and the next the old one; further ones are ignored. A size
        // that does not parse counts as 0.
        int64_t size = ParseInt64(TrimSpace(line.substr(8))).value_or(0);
        if (!file.hasNewSize) {
            file.BinaryNewSize = size;
            file.hasNewSize = true;
        } else if (!file.hasOldSize) {
            file.BinaryOldSize = size;
            file.hasOldSize = true;
        }
    }
}

// Counts one hunk line for the file and, when `keep`, takes it into the hunk; lines of other
// kinds add nothing.
void hunkLine(ParsedFile& file, parsedHunk& hunk, std::string_view line, bool keep) {
    if (line.empty()) return;
    const char* type = nullptr;
    switch (line[0]) {
        case '+':
            type = "add";
            ++file.Added;
            break;
        case '-':
            type = "del";
            ++file.Removed;
            break;
        case ' ':
            type = "context";
            break;
        default:
            return;
    }
    // The leading marker is cut off, since the type already tells it. Added and Removed were
    // counted above whether or not the line is kept.
    if (keep) hunk.lines.push_back({type, std::string(line.substr(1))});
}

// What the kept lines of a file will hold once rendered, their text standing for their HTML.
int64_t linesSize(const ParsedFile& file) {
    // Must come to exactly what parseDiff charged for these hunks, because parseDiff subtracts it
    // from its running total when it drops them.
    int64_t size = 0;
    for (const auto& hunk : file.hunks) {
        size += hunkSize(hunk.header);
        for (const auto& line : hunk.lines) size += rowSize(line.content.size());
    }
    return size;
}

// Added, Removed and HunkBytes stay as they are, so the file can still be listed with its counts.
void dropLines(ParsedFile& file) {
    file.TooLarge = true;
    file.hunks = {};
}

// parseDiff also uses this to find the end of a file's header lines: they run up to its first hunk
// or, when it has none, up to the next file.
bool endsHunk(std::string_view line) {
    return HasPrefix(line, "@@ ") || HasPrefix(line, "diff --git ");
}

}  // namespace

std::string unquotePath(std::string_view text) {
    // The size test keeps a lone quote, which is both the first and the last character, from
    // passing as a quoted name.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::string(text);
    auto decoded = unquote(text.substr(1, text.size() - 2));
    return decoded ? std::move(*decoded) : std::string(text);
}

// The order of the steps matters: the TAB stands after the closing quote, and the side prefix
// stands inside the quotes. With "+++ " and "b/" as prefixes, +++ "b/a\tb" first loses "+++ ",
// then decodes to b/a, a TAB and b, and only then can lose its "b/".
std::string trimDiffPath(std::string_view line, std::string_view linePrefix,
                         std::string_view sidePrefix) {
    if (HasPrefix(line, linePrefix)) line.remove_prefix(linePrefix.size());
    if (HasSuffix(line, "\t")) line.remove_suffix(1);
    std::string path = unquotePath(line);
    if (HasPrefix(path, sidePrefix)) path.erase(0, sidePrefix.size());
    return path;
}

// Tries a quoted new name, then two equal halves, then the general pattern, and gives an empty
// string when none fits. parseDiff takes the result for both sides until the header lines below it
// say otherwise.
std::string diffGitNewPath(std::string_view line) {
    // A quoted name holds no bare '"': a quoted new name starts at the last ` "`.
    size_t quoted = line.rfind(" \"");
    if (HasSuffix(line, "\"") && quoted != std::string_view::npos) {
        std::string path = unquotePath(line.substr(quoted + 1));
        if (path.size() >= 2 && HasPrefix(path, "b/")) path.erase(0, 2);
        return path;
    }
    // A path that stays where it was is named twice, "a/P b/P", so two equal halves settle a P
    // that holds " b/" itself; a renamed or copied path comes from the lines that follow.
    constexpr std::string_view head = "diff --git a/";
    if (HasPrefix(line, head) && (line.size() - head.size()) % 2 == 1) {
        const size_t length = (line.size() - head.size() - 3) / 2;
        const std::string_view path = line.substr(head.size(), length);
        if (line.substr(head.size() + length, 3) == " b/" &&
            line.substr(head.size() + length + 3) == path) {
            return std::string(path);
        }
    }
    std::string oldPath, newPath;
    // The first group is greedy, so the split falls at the last " b/". For an unmoved file named
    // "x b/y" that would give just "y", which is why the equal halves are tried first.
    if (RE2::FullMatch(line, diffGitPattern, &oldPath, &newPath)) return newPath;
    return "";
}

// Appends to `out`, and the limit counts what was there before. It is tested before each
// character, so the result can run past it by one character's markup. Quotes are not escaped: the
// output suits element content, not attribute values.
void escapeHTMLAndCtrl(std::string& out, std::string_view text, size_t limit) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length && out.size() <= limit;) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Goes on at the very next byte, wherever U8_NEXT stopped, so a valid character after
            // a broken sequence is kept. The two bytes E2 82 alone give two replacement
            // characters.
            i = start + 1;
            out += replacementChar;
            continue;
        }
        switch (c) {
            case '&':
                out += "&amp;";
                continue;
            case '<':
                out += "&lt;";
                continue;
            case '>':
                out += "&gt;";
                continue;
            default:
                break;
        }
        // Adding 64 gives the letter of the caret notation: ESC, 27, becomes 91, shown as ^[.
        if (c < 32 && c != '\t' && c != '\n') {
            out += R"(<span class="diff-ctrl">^)";
            out += static_cast<char>(c + 64);
            out += "</span>";
            continue;
        }
        out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
}

std::optional<HunkRange> parseHunkHeader(std::string_view line) {
    std::string oldStart, oldCount, newStart, newCount;
    if (!RE2::PartialMatch(line, hunkHeaderPattern, &oldStart, &oldCount, &newStart, &newCount)) {
        return std::nullopt;
    }
    // An optional count that is absent leaves its string empty. "@@ -5 +7,0 @@" gives start 5 with
    // count 1 and start 7 with count 0; a number that does not parse becomes 0.
    auto count = [](const std::string& text) {
        return text.empty() ? 1 : ParseInt64(text).value_or(0);
    };
    return HunkRange{ParseInt64(oldStart).value_or(0), count(oldCount),
                     ParseInt64(newStart).value_or(0), count(newCount)};
}

ParsedDiff parseDiff(std::string_view text, const BlobSizeFunc& sizes, int64_t room) {
    ParsedDiff out;
    auto& files = out.files;
    int64_t records = 0;  // the files' own records
    int64_t kept = 0;     // the lines they keep
    lineCursor lines(text);
    while (!lines.done()) {
        // Passes over whatever stands outside a file: a mail's header, a commit message, or the
        // text after a hunk whose counts are used up. A text with no "diff --git " line gives no
        // files.
        if (!HasPrefix(lines.line(), "diff --git ")) {
            lines.next();
            continue;
        }
        ParsedFile file;
        file.OldPath = file.NewPath = diffGitNewPath(lines.line());
        std::string oldID, newID;
        for (lines.next(); !lines.done() && !endsHunk(lines.line()); lines.next()) {
            headerLine(file, lines.line(), oldID, newID);
        }

        // This file's lines may take what the files before it left.
        const int64_t left = room - records - kept;
        int64_t size = 0;
        while (!lines.done() && HasPrefix(lines.line(), "@@ ")) {
            const std::string_view header = lines.line();
            parsedHunk hunk;
            const auto range = parseHunkHeader(header);
            if (range) {
                hunk.oldStart = range->oldStart;
                hunk.newStart = range->newStart;
            }
            // Going over takes away the file's earlier hunks and the current one's lines, but
            // reading goes on, so the counts cover the whole file. `left` can start below zero, as
            // a file's record is added only after its lines were accepted; the first hunk header
            // then drops the file.
            auto charge = [&](int64_t bytes) {
                size += bytes;
                if (file.TooLarge || size <= left) return;
                dropLines(file);
                hunk.lines = {};
            };
            file.HunkBytes += static_cast<int64_t>(header.size() + 1);
            charge(hunkSize(header));
            // Charges before hunkLine stores, so the line that goes over is not kept. Just the
            // three kinds hunkLine takes are charged, without their marker byte, which keeps
            // `size` equal to linesSize.
            auto take = [&](std::string_view line) {
                file.HunkBytes += static_cast<int64_t>(line.size() + 1);
                if (!line.empty() &&
                    std::string_view("+- ").find(line[0]) != std::string_view::npos) {
                    charge(rowSize(line.size() - 1));
                }
                hunkLine(file, hunk, line, !file.TooLarge);
            };
            lines.next();
            // Without readable counts the hunk runs to the next "@@ " or "diff --git " line, and
            // its numbering starts at parsedHunk's default of 1.
            if (!range) {
                for (; !lines.done() && !endsHunk(lines.line()); lines.next()) take(lines.line());
            } else {
                // The hunk ends when its header's counts are used up, so whatever follows it
                // in a mail (the "-- " of the signature, the next patch's message) stays out.
                int64_t oldLeft = range->oldCount;
                int64_t newLeft = range->newCount;
                for (; !lines.done() && (oldLeft > 0 || newLeft > 0) && !endsHunk(lines.line());
                     lines.next()) {
                    std::string_view line = lines.line();
                    // A context line uses up one line on each side, "-" and "+" one on their own
                    // side: with counts 2 and 1, the lines " a" and "-b" end the hunk. An empty
                    // line is counted as context, and a "\" line uses up nothing.
                    const char first = line.empty() ? ' ' : line[0];
                    if (first == '-' || first == ' ') --oldLeft;
                    if (first == '+' || first == ' ') --newLeft;
                    take(line);
                }
                // git's note that the last line lacks its line feed follows that line.
                for (; !lines.done() && HasPrefix(lines.line(), "\\"); lines.next()) {
                    file.HunkBytes += static_cast<int64_t>(lines.line().size() + 1);
                }
            }
            if (!file.TooLarge) {
                hunk.header = std::string(header);
                file.hunks.push_back(std::move(hunk));
            }
        }
        // A dropped file holds no lines, so its charge is not passed on to the files after it.
        if (!file.TooLarge) kept += size;
        records += recordSize(file.OldPath, file.NewPath);
        // Past this even the list of the files is more than a page can show.
        if (records > room) return {{}, true};
        files.push_back(std::move(file));
    }
    // The records came after the lines they follow: the last files give their lines up first.
    for (auto it = files.rbegin(); records + kept > room && it != files.rend(); ++it) {
        // Such a file has nothing to give back. Should every file lose its lines, `kept` is 0 and
        // the records alone fit, as checked in the loop above.
        if (it->TooLarge || it->hunks.empty()) continue;
        // Has to come before dropLines, which removes the hunks that linesSize adds up.
        kept -= linesSize(*it);
        dropLines(*it);
    }
    if (sizes) fillBlobSizes(files, sizes);
    return out;
}

// Gathers the ids of all files into one request. An all-zero id is not asked for, so the missing
// side of an added or deleted file gets size 0.
void fillBlobSizes(std::vector<ParsedFile>& files, const BlobSizeFunc& sizes) {
    std::vector<std::string> ids;
    for (const auto& file : files) {
        for (const auto* id : {&file.oldBlob, &file.newBlob}) {
            if (!id->empty() && !isAllZeros(*id)) ids.push_back(*id);
        }
    }
    if (ids.empty()) return;
    auto answer = sizes(ids);
    std::map<std::string, int64_t> found;
    if (answer) found = std::move(*answer);
    auto sizeOf = [&](const std::string& id) -> int64_t {
        auto it = found.find(id);
        return it == found.end() ? 0 : it->second;
    };
    for (auto& file : files) {
        // Only a "Binary files" line sets the ids; a file read from a binary patch keeps the sizes
        // of its "literal" lines.
        if (file.oldBlob.empty() && file.newBlob.empty()) continue;
        file.BinaryOldSize = sizeOf(file.oldBlob);
        file.BinaryNewSize = sizeOf(file.newBlob);
        file.hasOldSize = file.hasNewSize = true;
    }
}

// The hunk's lines, old and new in diff order, are highlighted as one joined text, so that a
// construct running over several lines can be recognised. The result is matched to the lines by
// index.
std::vector<html::TrustedHTML> highlightHunk(const parsedHunk& hunk, std::string_view lang,
                                             Budget& budget, int64_t& room) {
    std::vector<html::TrustedHTML> out;
    if (hunk.lines.empty()) return out;
    std::vector<std::string_view> stripped;
    std::vector<bool> hadCR;
    bool innerCR = false;
    for (const auto& line : hunk.lines) {
        std::string_view content = line.content;
        const bool cr = HasSuffix(content, "\r");
        if (cr) content.remove_suffix(1);
        // Looks at what is left once one final CR is gone: "a\r\r" still holds one. A CR within a
        // line turns highlighting off for the whole hunk, and escaping then shows it as ^M.
        innerCR = innerCR || content.find('\r') != std::string_view::npos;
        stripped.push_back(content);
        hadCR.push_back(cr);
    }
    std::optional<std::vector<html::TrustedHTML>> highlighted;
    if (!innerCR && !lang.empty()) {
        std::string joined;
        for (size_t i = 0; i < stripped.size(); ++i) {
            if (i > 0) joined += '\n';
            joined += stripped[i];
        }
        highlighted = highlightLines(
            joined, lang,
            [](std::string& out, std::string_view text) { escapeHTMLAndCtrl(out, text); }, budget);
    }
    out.reserve(stripped.size());
    // A negative room ends the loop, which also keeps the cast to size_t below in range. The
    // result may then have fewer entries than the hunk has lines.
    for (size_t i = 0; i < stripped.size() && room >= 0; ++i) {
        std::string html;
        // Lines the highlighter did not reach, or gave nothing for, are escaped here instead.
        if (highlighted && i < highlighted->size() && !(*highlighted)[i].Str().empty()) {
            html = (*highlighted)[i].Str();
        } else {
            // A line of control characters grows thirty-three times: it stops where the room
            // ends.
            escapeHTMLAndCtrl(html, stripped[i], static_cast<size_t>(room));
        }
        if (hadCR[i]) html += crMarker;
        // A line cut off at the limit is already longer than the room, so this takes the room
        // below zero and highlightFile discards the hunks; a cut line is not shown.
        room -= rowSize(html.size());
        out.emplace_back(std::move(html));
    }
    return out;
}

// Numbers each side on its own. From oldStart 10 and newStart 12, a "del" row gets old 10, an
// "add" row new 12, and a "context" row after them old 11 and new 13. A row without an entry in
// `lines` keeps empty HTML.
std::vector<RenderedRow> buildRows(const parsedHunk& hunk, std::vector<html::TrustedHTML> lines) {
    std::vector<RenderedRow> rows;
    rows.reserve(hunk.lines.size());
    int64_t oldLine = hunk.oldStart;
    int64_t newLine = hunk.newStart;
    for (size_t i = 0; i < hunk.lines.size(); ++i) {
        RenderedRow row;
        row.Type = hunk.lines[i].typ;
        if (row.Type == "add") {
            row.NewLine = newLine++;
        } else if (row.Type == "context") {
            row.OldLine = oldLine++;
            row.NewLine = newLine++;
        } else {
            row.OldLine = oldLine++;
        }
        if (i < lines.size()) row.HTML = std::move(lines[i]);
        rows.push_back(std::move(row));
    }
    return rows;
}

int64_t diffSize(const RenderedDiff& files) {
    int64_t size = 0;
    for (const auto& file : files) {
        size += recordSize(file.OldPath, file.NewPath);
        for (const auto& hunk : file.Hunks) {
            size += hunkSize(hunk.Header);
            for (const auto& row : hunk.Rows) size += rowSize(row.HTML.Str().size());
        }
    }
    return size;
}

// `room` is what the diff has left for hunks, the records of all files being taken off beforehand.
// It is lowered only when the file keeps its rows, so a file that is too large leaves the room to
// smaller ones after it.
RenderedDiffFile Highlighter::highlightFile(const ParsedFile& file, Budget& budget, int64_t& room) {
    const std::string& path = file.NewPath.empty() ? file.OldPath : file.NewPath;
    int64_t bytes = 0;
    // A file whose kept lines come to more than inlineMaxBytes_ is shown without highlighting: an
    // empty language makes highlightHunk just escape.
    for (const auto& hunk : file.hunks) {
        for (const auto& line : hunk.lines) bytes += static_cast<int64_t>(line.content.size());
    }
    // A file without lines needs no language: asking costs tens of microseconds a file.
    const std::string lang =
        !file.hunks.empty() && bytes <= inlineMaxBytes_ ? DetectLang(baseName(path)) : "";

    RenderedDiffFile out;
    out.OldPath = file.OldPath;
    out.NewPath = file.NewPath;
    out.Status = file.Status;
    out.Added = file.Added;
    out.Removed = file.Removed;
    out.IsBinary = file.IsBinary;
    out.BinaryFrom = file.BinaryOldSize;
    out.BinaryTo = file.BinaryNewSize;
    out.HasBinarySize = file.IsBinary && file.hasNewSize;
    out.TooLarge = file.TooLarge;
    out.HunkBytes = file.HunkBytes;
    // Escaping and highlighting make more of a line than its text: the file keeps its rows only
    // when they still fit.
    int64_t left = room;
    out.Hunks.reserve(file.hunks.size());
    for (const auto& hunk : file.hunks) {
        left -= hunkSize(hunk.header);
        if (left < 0) break;
        auto lines = highlightHunk(hunk, lang, budget, left);
        if (left < 0) break;
        out.Hunks.push_back({hunk.header, buildRows(hunk, std::move(lines))});
    }
    if (left < 0) {
        // Hunks finished before the room ran out go too, so that a file is not shown in part; its
        // counts and paths remain.
        out.Hunks = {};
        out.TooLarge = true;
        return out;
    }
    room = left;
    return out;
}

Result<std::shared_ptr<const RenderedDiff>> Highlighter::PrepareDiff(const Context& ctx,
                                                                     std::string_view text,
                                                                     const std::string& key,
                                                                     const BlobSizeFunc& sizes) {
    auto prepare = [&]() -> Result<CachedDiff> {
        // One budget for the whole diff: a commit of many files is one page's work.
        Budget budget(ctx);
        auto files = std::make_shared<RenderedDiff>();
        auto parsed = parseDiff(text, sizes);
        files->TooLarge = parsed.TooLarge;
        // All records are paid for before any rows, so early files cannot use up what the later
        // files' records need. parseDiff, with the same limit by default, has made sure that this
        // does not go below zero.
        int64_t room = maxDiffBytes;
        for (const auto& file : parsed.files) room -= recordSize(file.OldPath, file.NewPath);
        files->reserve(parsed.files.size());
        for (const auto& file : parsed.files) {
            // Cut short by its client's leaving: neither kept nor handed to those waiting for
            // it, one of whom prepares it anew.
            if (ctx.Done()) return Fail(ctx.Err());
            files->push_back(highlightFile(file, budget, room));
        }
        if (ctx.Done()) return Fail(ctx.Err());
        // The size is worked out once here and stored, because the cache's size function in the
        // Highlighter constructor just reads it.
        return CachedDiff{files, diffSize(*files)};
    };
    // An empty key means the diff has no identity to cache under, so it is prepared for this call
    // alone.
    if (key.empty()) return TRY(prepare()).files;
    return TRY(diffs_.GetOrLoad(ctx, key, prepare))->files;
}

}  // namespace vq::highlight
