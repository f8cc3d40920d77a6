/*
 * Decides how a file's content is shown and builds the HTML for text, with line numbers or as
 * plain code. ServeFile sorts content into media, binary, download or inline, and just the inline
 * kind is highlighted and cached. Highlighting runs under a Budget of thread CPU time; rows it did
 * not reach are escaped instead, so running out costs colour and not content. The Highlighter
 * built here also holds the cache for prepared diffs.
 */
#include "highlight/highlight.hpp"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "http/sniff.hpp"

namespace vq::highlight {

namespace {

constexpr int maxCachedViews = 500;
// Applies to each of the two caches separately, as does the entry limit. A prepared diff is held
// to maxDiffBytes, 32 MiB, half of this.
constexpr int64_t cacheBytes = 64 << 20;
constexpr size_t binaryProbeBytes = 8000;

void escapeHTML(std::string& out, std::string_view text) {
    html::AppendEscaped(out, text);
}

// CPU time of the calling thread, so time spent waiting is not counted. Values from different
// threads cannot be compared: a Budget has to be used on the thread that made it.
std::chrono::nanoseconds threadTime() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Rows end at LF, CR LF or a lone CR; a final line end closes the last row.
std::vector<std::string_view> rowsOf(std::string_view text) {
    std::vector<std::string_view> rows;
    size_t pos = 0;
    while (true) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) {
            // An empty text still gives one empty row, while "a\n" gives just "a".
            if (pos < text.size() || rows.empty()) rows.push_back(text.substr(pos));
            return rows;
        }
        rows.push_back(text.substr(pos, end - pos));
        // CR LF is skipped as one line end: "a\r\nb\rc" gives a, b and c, with no empty row
        // between a and b.
        pos = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
}

}  // namespace

Budget::Budget(Context ctx, std::chrono::nanoseconds time)
    : ctx_(std::move(ctx)),
      end_(threadTime() + time),
      nextRead_(std::chrono::steady_clock::now()) {}

// Does not look at the context or mark the budget as spent; only Spent does that.
std::chrono::nanoseconds Budget::Left() const {
    if (spent_) return {};
    return std::max(end_ - threadTime(), std::chrono::nanoseconds{});
}

// Meant for calls in a tight loop: the context and the CPU clock are read at most once a
// millisecond, so the end may be noticed that much late. Once true, it stays true.
bool Budget::Spent() {
    if (spent_) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRead_) return false;
    nextRead_ = now + std::chrono::milliseconds(1);
    spent_ = ctx_.Done() || threadTime() >= end_;
    return spent_;
}

int64_t fileViewSize(const FileView& view) {
    return static_cast<int64_t>(view.HTML.Str().size());
}

Highlighter::Highlighter(int64_t inlineMaxBytes)
    : inlineMaxBytes_(inlineMaxBytes),
      files_(util::NewSizedCache<std::string, FileView>(maxCachedViews, cacheBytes, fileViewSize)),
      diffs_(util::NewSizedCache<std::string, CachedDiff>(
          maxCachedViews, cacheBytes, [](const CachedDiff& diff) { return diff.size; })) {}

std::unique_ptr<Highlighter> New(int64_t inlineMaxBytes) {
    return std::make_unique<Highlighter>(inlineMaxBytes);
}

Result<FileView> Highlighter::ServeFile(const Context& ctx, std::string_view content,
                                        std::string_view name, const std::string& key) {
    if (auto cached = files_.Get(key)) return *cached;

    const auto size = static_cast<int64_t>(content.size());
    std::string mime = http::DetectContentType(content);
    std::string_view kind = std::string_view(mime).substr(0, mime.find('/'));
    // Comes before the NUL test, since images, audio and video usually hold NUL bytes and would
    // otherwise count as binary. It also precedes the size test, so large media stay media.
    if (kind == "audio" || kind == "image" || kind == "video") {
        return FileView{.Type = "media", .Size = size, .MimeType = mime};
    }
    if (HasBinaryContent(content)) return FileView{.Type = "binary", .Size = size};
    if (size > inlineMaxBytes_) return FileView{.Type = "download", .Size = size};

    auto build = [&]() -> Result<FileView> {
        Budget budget(ctx);
        // Counts line feeds, less a final one that only closes the last line: "a\nb\n" gives 2 + 1
        // - 1 = 2.
        auto lines = std::ranges::count(content, '\n') + 1;
        if (content.ends_with('\n')) --lines;
        FileView view{.Type = "inline",
                      .HTML = blobTable(content, DetectLang(name), budget),
                      .Lines = lines,
                      .Size = size};
        // Cut short by its client's leaving: neither kept nor handed to those waiting for it,
        // one of whom highlights it anew.
        if (ctx.Done()) return Fail(ctx.Err());
        return view;
    };
    if (key.empty()) return build();
    return *TRY(files_.GetOrLoad(ctx, key, build));
}

// Only the first 8000 bytes are searched, so the cost does not grow with the file; a NUL further
// on goes unnoticed.
bool HasBinaryContent(std::string_view data) {
    return data.substr(0, binaryProbeBytes).find('\0') != std::string_view::npos;
}

// Unlike rowsOf, this splits at LF alone, leaves a CR in its line and gives no lines at all for an
// empty source.
std::vector<std::string_view> splitLines(std::string_view source) {
    std::vector<std::string_view> lines;
    size_t pos = 0;
    while (true) {
        size_t end = source.find('\n', pos);
        if (end == std::string_view::npos) {
            if (pos < source.size()) lines.push_back(source.substr(pos));
            return lines;
        }
        lines.push_back(source.substr(pos, end - pos));
        pos = end + 1;
    }
}

html::TrustedHTML Code(std::string_view source, std::string_view lang, Budget& budget) {
    auto lines = splitLines(source);
    auto highlighted = highlightLines(source, lang, escapeHTML, budget);
    std::string out;
    out.reserve(source.size() + source.size() / 2);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        if (highlighted && i < highlighted->size()) {
            out += (*highlighted)[i].Str();
        } else {
            html::AppendEscaped(out, lines[i]);
        }
    }
    // splitLines drops a final line feed, so it is put back here to keep the text's own ending.
    if (!source.empty() && source.back() == '\n') out += '\n';
    return html::TrustedHTML(std::move(out));
}

// Gives every row an id that its number links to, L1 for the first. Highlighted lines are matched
// to the rows by index, so both must split the text alike.
html::TrustedHTML blobTable(std::string_view text, std::string_view lang, Budget& budget) {
    const std::vector<std::string_view> rows = rowsOf(text);
    auto highlighted = highlightLines(text, lang, escapeHTML, budget);

    std::string out;
    out.reserve(text.size() * 2 + rows.size() * 112);
    out += R"(<table class="blob-table"><tbody>)";
    for (size_t i = 0; i < rows.size(); ++i) {
        size_t n = i + 1;
        // Clickable, but no tab stop: a keyboard would otherwise walk every line to get past
        // the file.
        fmt::format_to(
            std::back_inserter(out),
            R"(<tr id="L{0}"><td class="blob-ln"><a href="#L{0}" tabindex="-1">{0}</a></td>)"
            R"(<td class="blob-code">)",
            n);
        if (highlighted && i < highlighted->size()) {
            out += (*highlighted)[i].Str();
        } else {
            html::AppendEscaped(out, rows[i]);
        }
        out += "</td></tr>";
    }
    out += "</tbody></table>";
    return html::TrustedHTML(std::move(out));
}

}  // namespace vq::highlight
