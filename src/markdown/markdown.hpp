// Markdown to sanitised HTML (tables, task lists, highlighted fenced code, links into a
// repository) and to plain text. The parser and the HTML parser stay behind this header.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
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

class Renderer {
public:
    explicit Renderer(int maxTexts = maxCachedTexts, int64_t maxTextBytes = textCacheBytes);
    Renderer(const Renderer&) = delete;
    Renderer& operator=(const Renderer&) = delete;

    // Sanitised HTML of `source`. A non-empty `key` caches the result (together with the
    // context); `context` rewrites relative links and images into the repository. Without
    // either, the HTML depends on the source alone and is kept under the source's SHA-256: an
    // edited text is a new key, so nothing needs invalidating.
    html::TrustedHTML Render(std::string_view source, std::string_view key = {},
                             const std::optional<LinkContext>& context = std::nullopt);
    // As above, stopped with the context's error once `ctx` ends.
    Result<html::TrustedHTML> Render(const Context& ctx, std::string_view source,
                                     std::string_view key = {},
                                     const std::optional<LinkContext>& context = std::nullopt);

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
    // A render's place among those in flight, given back when it goes.
    struct RenderPlace {
        Renderer& renderer;
        int64_t cost;
        bool large;
        ~RenderPlace();
    };

    // Renders without the caches of HTML (single flight is theirs), once there is room among
    // the renders in flight; the parse is skipped for a key known to cost too much.
    Result<std::string> renderFresh(const Context& ctx, const std::string& cacheKey,
                                    std::string_view source,
                                    const std::optional<LinkContext>& context);

    util::Cache<std::string, std::string> cache_;
    util::Cache<std::string, std::string> texts_;
    util::Cache<std::string, bool> tooCostly_;
    std::mutex placesMu_;
    std::condition_variable placeFreed_;
    int largeRunning_ = 0;
    int smallRunning_ = 0;
    int64_t smallBytes_ = 0;
};

// The renderer the server keeps for its life.
std::unique_ptr<Renderer> New();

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
