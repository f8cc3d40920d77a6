// The highlighter: how a file shows on the file page, source text turned into lines of HTML
// whose tokens carry the code theme's classes, and the caches of file views and prepared diffs.
// The tokeniser library stays behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "highlight/diff.hpp"
#include "highlight/token_types.hpp"
#include "html/html.hpp"
#include "util/cache.hpp"

namespace vq::highlight {

// Processor time one highlighting (a file view, a diff, a fenced block) may take. A line costs
// the tokeniser time in proportion to the depth of its state, which nested text (JSON brackets,
// Lisp parentheses, Makefile calls) drives up to the number of lines, so such a text costs the
// square of its length: 80,000 lines of "[" took 14 s, 250,000 several minutes. A source file of
// INLINE_MAX_BYTES takes a tenth of this, one of 5,000-byte lines of minified script most of it.
inline constexpr std::chrono::milliseconds highlightTime{1000};

// What one highlighting may still spend: the processor time of the thread it runs on, within
// the life of its context (a request's ends when its client goes away). Used on one thread.
class Budget {
public:
    explicit Budget(Context ctx = Context::Background(),
                    std::chrono::nanoseconds time = highlightTime);
    // Whether the time is spent or the context has ended; once true it stays true. The
    // processor clock is read at most once a millisecond: a read costs microseconds in a VM.
    bool Spent();
    // Whether Spent has said so: a highlighting stopped short.
    bool Exhausted() const { return spent_; }
    // The processor time left, none once spent; read from the clock.
    std::chrono::nanoseconds Left() const;
    const Context& Ctx() const { return ctx_; }

private:
    Context ctx_;
    std::chrono::nanoseconds end_;  // on the thread's processor clock
    std::chrono::steady_clock::time_point nextRead_;
    bool spent_ = false;
};

// How one file is shown: "inline" (HTML, Lines), "media" (MimeType), "binary" or "download".
// Fields a type does not use stay empty or zero.
struct FileView {
    std::string Type{};
    html::TrustedHTML HTML{};
    int64_t Lines = 0;
    int64_t Size = 0;
    std::string MimeType{};
};

// The cache size of a view: the bytes of its HTML.
int64_t fileViewSize(const FileView& view);

// A prepared diff as the diff cache keeps it; the files are shared read-only between requests
// and `size` is what the byte budget counts for them.
struct CachedDiff {
    std::shared_ptr<const RenderedDiff> files;
    int64_t size = 0;
    bool noRenames = false;  // renamed files stand as removed and added
};

using FileViewCache = util::Cache<std::string, FileView>;
using DiffCache = util::Cache<std::string, CachedDiff>;

class Highlighter {
public:
    explicit Highlighter(int64_t inlineMaxBytes);
    Highlighter(const Highlighter&) = delete;
    Highlighter& operator=(const Highlighter&) = delete;

    // The view of `content`; `name` picks the language, a non-empty `key` caches inline views
    // and makes callers asking for one key at once wait for a single highlighting. Fails only
    // when `ctx` ends first, and keeps nothing then.
    Result<FileView> ServeFile(const Context& ctx, std::string_view content, std::string_view name,
                               const std::string& key);

    // The diff text parsed and rendered, or what an earlier call stored under `key` (an empty
    // key neither finds nor stores anything), once per key however many ask at the same time.
    // The result may be shared: read it only. Fails only when `ctx` ends first.
    Result<std::shared_ptr<const RenderedDiff>> PrepareDiff(const Context& ctx,
                                                            std::string_view text,
                                                            const std::string& key,
                                                            const BlobSizeFunc& sizes = {});
    // The file rendered when its rows fit in `room`, which they then take from it; else
    // without its hunks.
    RenderedDiffFile highlightFile(const ParsedFile& file, Budget& budget, int64_t& room);

    int64_t InlineMaxBytes() const { return inlineMaxBytes_; }
    FileViewCache& Files() { return files_; }
    DiffCache& Diffs() { return diffs_; }

private:
    int64_t inlineMaxBytes_;
    FileViewCache files_;
    DiffCache diffs_;
};

// The highlighter the server keeps for its life; `inlineMaxBytes` is INLINE_MAX_BYTES.
std::unique_ptr<Highlighter> New(int64_t inlineMaxBytes);

// The language of the lexer whose file-name patterns match the base name of `path`; "" when
// none does.
std::string DetectLang(std::string_view path);

// The lexer's canonical name for a language as a Markdown fence or a caller names it
// ("cpp", "python3", "golang", "rs", "Dockerfile"); "" when no lexer answers to it.
std::string ResolveLang(std::string_view name);

// Whether a NUL byte occurs among the first 8000 bytes.
bool HasBinaryContent(std::string_view data);

// Appends `text` escaped for the page; HTML escaping for file views, the diff's own for hunks.
using EscapeFunc = std::function<void(std::string& out, std::string_view text)>;

// One HTML text per line of `text` (CR LF and lone CR count as line ends), each token that has
// a class in a span; none for an empty or unknown language. A line longer than
// maxHighlightedLine bytes is escaped whole, unhighlighted; once the budget is spent the lines
// end, and callers escape the rest as they do for any line missing.
std::optional<std::vector<html::TrustedHTML>> highlightLines(std::string_view text,
                                                             std::string_view lang,
                                                             const EscapeFunc& escape,
                                                             Budget& budget);
inline constexpr size_t maxHighlightedLine = 5000;

// The lines of `source`, highlighted where the language allows and while `budget` lasts (the
// rest escaped), joined with LF; a trailing LF of the source is kept.
html::TrustedHTML Code(std::string_view source, std::string_view lang, Budget& budget);

// The numbered line table of the file page: one row per line, a final line end ending the last
// line rather than starting another (an empty text is one empty row).
html::TrustedHTML blobTable(std::string_view text, std::string_view lang, Budget& budget);

// `source` split at LF, the last piece dropped when empty.
std::vector<std::string_view> splitLines(std::string_view source);

// The token type a tokeniser style number maps to; exposed for the table's tests.
TokenType tokenTypeOfStyle(int style);

}  // namespace vq::highlight
