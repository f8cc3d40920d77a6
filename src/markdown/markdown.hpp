// Markdown to sanitised HTML (tables, task lists, highlighted fenced code, links into a
// repository) and to plain text. The parser and the HTML parser stay behind this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/admission.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "highlight/highlight.hpp"
#include "html/html.hpp"
#include "util/cache.hpp"

namespace vq::markdown {

// Where a rendered document lives, so that its relative links and images point into the
// repository: the repository name, the ref the page shows and the document's directory
// (no leading or trailing "/", empty at the top level).
struct LinkContext {
    std::string Repo;
    std::string Ref;
    std::string Dir;
};

// Texts rendered without a key or context (issue and patch texts, comments, release notes)
// kept by the renderer: enough for several pages of 500 comments.
inline constexpr int maxCachedTexts = 4096;
inline constexpr int64_t textCacheBytes = 64 << 20;

// The processor time one page's fresh renders may spend highlighting fenced code, all its
// documents together; each document's blocks share highlight::highlightTime. An issue's first
// view of 100 comments that costly would otherwise take 100 s.
inline constexpr std::chrono::milliseconds pageHighlightTime{2000};

// What one page's renders may still spend highlighting, made where the page starts and used on
// the thread that renders its documents. A document is highlighted only while the page has a
// document's whole budget left, so none is cut short by the page; one rendered past that shows
// its code as text and is not kept, so that a later view, its earlier documents from the
// cache, highlights it.
class PageBudget : public highlight::Budget {
public:
    explicit PageBudget(std::chrono::nanoseconds time = pageHighlightTime)
        : Budget(Context::Background(), time) {}
};

class Renderer {
public:
    // `highlightTime` is what one document's fenced blocks may take together.
    explicit Renderer(int maxTexts = maxCachedTexts, int64_t maxTextBytes = textCacheBytes,
                      std::chrono::nanoseconds highlightTime = highlight::highlightTime);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Sanitised HTML of `source`. A non-empty `key` caches the result (together with the
    // context); `context` rewrites relative links and images into the repository. Without
    // either, the HTML depends on the source alone and is kept under the source's SHA-256: an
    // edited text is a new key, so nothing needs invalidating. The document's fenced blocks
    // share one highlighting budget (highlight::highlightTime), and `page`'s when given; blocks
    // past it show as escaped text.
    html::TrustedHTML Render(std::string_view source, std::string_view key = {},
                             const std::optional<LinkContext>& context = std::nullopt);
    // As above, failing with the context's error when `ctx` ends before the render has begun.
    // A render that will be kept, once begun, runs to its end whether the client stays or not:
    // it is bounded, and the next view takes it from the cache.
    Result<html::TrustedHTML> Render(const Context& ctx, std::string_view source,
                                     std::string_view key = {},
                                     const std::optional<LinkContext>& context = std::nullopt,
                                     PageBudget* page = nullptr);

    // The rendering Render keeps under the key and context, when it holds one: a page can then
    // skip reading the source.
    std::optional<html::TrustedHTML> Cached(
        std::string_view key, const std::optional<LinkContext>& context = std::nullopt);
    // The rendering kept under the key and context, or else `source()` read and rendered once
    // however many callers ask for it at the same time (a failed read keeps nothing).
    Result<html::TrustedHTML> RenderOnce(const Context& ctx, std::string_view key,
                                         const std::optional<LinkContext>& context,
                                         const std::function<Result<std::string>()>& source);

    int CacheLen() const { return cache_.Len(); }
    int TextCacheLen() const { return texts_.Len(); }
    int64_t TextCacheBytes() const { return texts_.Bytes(); }

private:
    // A fresh rendering, and whether it may be kept: not when its page had no budget left for
    // code it would have highlighted.
    struct Fresh {
        std::string html;
        bool keep = true;
    };
    // Renders without the caches of HTML (single flight is theirs), once there is room among
    // the renders in flight; the parse is skipped for a key known to cost too much. A render
    // under a key is not stopped by the end of `ctx` once it has begun.
    Result<Fresh> renderFresh(const Context& ctx, const std::string& cacheKey,
                              std::string_view source, const std::optional<LinkContext>& context,
                              PageBudget* page);
    // The rendering under `cacheKey` in `cache`, or `render`'s, made once however many ask at
    // the same time and kept when it may be.
    Result<html::TrustedHTML> renderKept(util::Cache<std::string, std::string>& cache,
                                         const Context& ctx, const std::string& cacheKey,
                                         const std::function<Result<Fresh>()>& render);

    std::chrono::nanoseconds highlightTime_;
    util::Cache<std::string, std::string> cache_;
    util::Cache<std::string, std::string> texts_;
    util::Cache<std::string, bool> tooCostly_;
    // The renders in flight, by the most each parse may take, charged to their clients.
    Admission largeRenders_;
    Admission smallRenders_;
};

// The renderer the server keeps for its life.
std::unique_ptr<Renderer> New();

// How this build renders, for start-up to log before it serves: the module stands in for two
// of the library's functions, and whether the library's calls reach them decides whether
// parses run side by side. A parse of its own finds out once. An error names a function the
// library lacks, which would otherwise end the process at the first render.
Result<std::string> LibraryMode();

// Where a link target of a document in `dir` points in the repository, as the part of a URL path
// that follows the ref: the directory's names escaped, the target's path as its author escaped
// it. None when the target is left as written (it has a scheme, is a fragment or does not parse).
std::optional<std::string> ResolveHref(std::string_view dir, std::string_view target);

// The allow-list sanitiser that every rendered document passes through.
std::string Sanitize(std::string_view html);

// Documents nested deeper than this (raw HTML or Markdown structure) show as escaped text: the
// HTML parser's time grows with the square of the depth.
inline constexpr int maxNesting = 512;

// The table extension pads every row to its header's width, so a wide header over many lines
// costs columns x lines; past this many cells a document parses without tables.
inline constexpr int64_t maxTableCells = 200000;

// Splitting a row into cells costs the square of its cells, whatever the header's width; past
// this sum of squares, plus 40 per byte, a document parses without tables.
inline constexpr int64_t maxTableRowCost = 4000000;

// The autolink extension rescans the rest of a run of text for every link candidate in it. A
// run may scan this many bytes per byte of its own for its bare links; a document's runs
// together may scan maxAutolinkCost bytes beyond that, and a candidate past both stays text.
inline constexpr int64_t autolinkWorkPerByte = 4;
inline constexpr int64_t maxAutolinkCost = 1000000;

// A parse stops once it has taken this much memory, and the document shows as escaped text with
// a notice. A parsed node costs about 250 bytes, so this is about half a million nodes. A large
// real release log (956 KB, 57,000 nodes) takes 15 MB, so logs of that kind up to about 8 MB
// render in full; text made to cost a node for every byte or two stops within a second or two,
// and a whole render at the bound peaks at about 300 MB.
inline constexpr int64_t maxParseBytes = 128 << 20;

// Readable plain text: block structure as blank lines, list and quote markers, inline markup
// and HTML dropped.
std::string ToPlaintext(std::string_view markdown);

}  // namespace vq::markdown
