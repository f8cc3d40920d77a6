// Markdown to HTML. Fenced code and task items are handed, after parsing, to a rendering
// extension of our own: the library's node renderers are keyed by the node's extension, so
// moving a node onto ours makes its renderer ours.
#include <cmark-gfm/render.h>
#include <openssl/sha.h>
#include <re2/re2.h>

#include <algorithm>
#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/pchars.hpp>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/text.hpp"
#include "highlight/highlight.hpp"
#include "markdown/arena.hpp"
#include "markdown/markdown.hpp"
#include "markdown/parse.hpp"
#include "markdown/sanitize.hpp"

namespace vq::markdown {

namespace {

constexpr int maxCachedDocuments = 50;
constexpr int64_t cacheBytes = 32 << 20;

// Documents known to take more than a render may, by cache key: their HTML is often larger than
// the cache keeps, and their next views then skip the parse that found them out.
constexpr int maxTooCostly = 1024;

// What the renders in flight may take together, by the most each parse may take (its source's
// inlineCost, up to the budget): those that may take more than largeRenderBytes two at a time,
// about twice the budget; the rest up to smallRendersBytes together, so that a flood of costly
// comments cannot add up either. An ordinary text is far below both (a 256 KB reference page
// 13 MB, a comment of 1 KB 30 KB), so no other render keeps it waiting. A client may take half
// of either and a network three quarters; the last quarter of the small renders' room stays
// for clients rendering one document, from networks rendering two.
constexpr int64_t largeRenderBytes = 16 << 20;
constexpr int maxLargeRenders = 2;
constexpr int64_t smallRendersBytes = 128 << 20;
constexpr AdmissionRule smallRendersRule{.capacity = smallRendersBytes,
                                         .perClient = smallRendersBytes / 2,
                                         .perNetwork = smallRendersBytes * 3 / 4,
                                         .reserve = smallRendersBytes / 4,
                                         .lightClient = largeRenderBytes,
                                         .lightNetwork = 2 * largeRenderBytes};

// Raw HTML and every destination pass through; the sanitiser decides what stays.
constexpr int renderOptions = CMARK_OPT_UNSAFE;

// The highlighting budget of the document this thread renders: its fenced blocks share it.
thread_local highlight::Budget* documentBudget = nullptr;

// A rendering cut short by its page's budget, handed to its caller and not kept.
const Error errNotKept("rendering not kept");

// User data marking a task item moved onto our extension, checked or not, and the checkbox
// written as raw HTML into its paragraph.
char checkedMark;
char uncheckedMark;
char boxMark;

void put(cmark_html_renderer* renderer, std::string_view text) {
    cmark_strbuf_put(renderer->html, reinterpret_cast<const unsigned char*>(text.data()),
                     static_cast<bufsize_t>(text.size()));
}

// Starts a new line unless the output is empty or already at one.
void newline(cmark_html_renderer* renderer) {
    cmark_strbuf* html = renderer->html;
    if (html->size > 0 && html->ptr[html->size - 1] != '\n') cmark_strbuf_putc(html, '\n');
}

void renderFencedCode(cmark_html_renderer* renderer, cmark_node* node) {
    const char* info = cmark_node_get_fence_info(node);
    std::string_view lang = info ? info : "";
    lang = lang.substr(0, lang.find(' '));
    const char* literal = cmark_node_get_literal(node);

    newline(renderer);
    put(renderer, "<pre><code");
    if (!lang.empty()) {
        put(renderer, " class=\"language-");
        std::string escaped;
        for (char c : lang) {
            switch (c) {
                case '"':
                    escaped += "&quot;";
                    break;
                case '&':
                    escaped += "&amp;";
                    break;
                case '<':
                    escaped += "&lt;";
                    break;
                case '>':
                    escaped += "&gt;";
                    break;
                case '\0':
                    escaped += "\uFFFD";
                    break;
                default:
                    escaped += c;
            }
        }
        put(renderer, escaped);
        put(renderer, "\"");
    }
    put(renderer, ">");
    put(renderer, highlight::Code(literal ? literal : "", lang, *documentBudget).Str());
    put(renderer, "</code></pre>\n");
}

void renderTaskCheckBox(cmark_html_renderer* renderer, bool checked) {
    put(renderer, R"(<input type="checkbox" class="task-list-item-checkbox" disabled="")");
    if (checked) put(renderer, R"( checked="")");
    put(renderer, ">");
}

void renderNode(cmark_syntax_extension*, cmark_html_renderer* renderer, cmark_node* node,
                cmark_event_type event, int) {
    if (cmark_node_get_type(node) == CMARK_NODE_CODE_BLOCK) {
        renderFencedCode(renderer, node);
        return;
    }
    // A task item: the checkbox opens its first paragraph (a loose list) or the item itself.
    if (event == CMARK_EVENT_EXIT) {
        put(renderer, "</li>\n");
        return;
    }
    const bool checked = cmark_node_get_user_data(node) == &checkedMark;
    newline(renderer);
    put(renderer, R"(<li class="task-list-item">)");
    cmark_node* first = cmark_node_first_child(node);
    if (first == nullptr || cmark_node_get_type(first) != CMARK_NODE_PARAGRAPH) {
        renderTaskCheckBox(renderer, checked);
    }
}

cmark_syntax_extension* renderExtension() {
    static cmark_syntax_extension* extension = [] {
        auto* made = cmark_syntax_extension_new("vq-render");
        cmark_syntax_extension_set_html_render_func(made, renderNode);
        return made;
    }();
    return extension;
}

// Moves fenced code blocks and task items onto the rendering extension. A task item whose
// first child is a paragraph gets its checkbox as raw HTML at the paragraph's start, so a
// loose item shows it inside the paragraph as a tight one does at the item's start; new nodes
// come from `memory`, the document's. Whether the source holds raw HTML of its own.
bool markNodes(cmark_node* root, cmark_mem* memory) {
    cmark_syntax_extension* tasklist = cmark_find_syntax_extension("tasklist");
    bool rawHTML = false;
    cmark_iter* iter = cmark_iter_new(root);
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter)) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        auto type = cmark_node_get_type(node);
        if ((type == CMARK_NODE_HTML_BLOCK || type == CMARK_NODE_HTML_INLINE) &&
            cmark_node_get_user_data(node) != &boxMark) {
            rawHTML = true;
        }
        int length = 0;
        int offset = 0;
        char fence = 0;
        if (type == CMARK_NODE_CODE_BLOCK &&
            cmark_node_get_fenced(node, &length, &offset, &fence)) {
            cmark_node_set_syntax_extension(node, renderExtension());
            continue;
        }
        if (type != CMARK_NODE_ITEM || cmark_node_get_syntax_extension(node) != tasklist) continue;
        const bool checked = cmark_gfm_extensions_get_tasklist_item_checked(node);
        cmark_node_set_user_data(node, checked ? &checkedMark : &uncheckedMark);
        cmark_node_set_syntax_extension(node, renderExtension());
        cmark_node* first = cmark_node_first_child(node);
        if (first != nullptr && cmark_node_get_type(first) == CMARK_NODE_PARAGRAPH) {
            cmark_node* box = cmark_node_new_with_mem(CMARK_NODE_HTML_INLINE, memory);
            cmark_node_set_literal(
                box,
                checked
                    ? R"(<input type="checkbox" class="task-list-item-checkbox" disabled="" checked="">)"
                    : R"(<input type="checkbox" class="task-list-item-checkbox" disabled="">)");
            cmark_node_set_user_data(box, &boxMark);
            cmark_node_prepend_child(first, box);
        }
    }
    cmark_iter_free(iter);
    return rawHTML;
}

void rewriteRepoURLs(cmark_node* root, const LinkContext& context) {
    cmark_iter* iter = cmark_iter_new(root);
    for (auto event = cmark_iter_next(iter); event != CMARK_EVENT_DONE;
         event = cmark_iter_next(iter)) {
        if (event != CMARK_EVENT_ENTER) continue;
        cmark_node* node = cmark_iter_get_node(iter);
        auto type = cmark_node_get_type(node);
        if (type != CMARK_NODE_IMAGE && type != CMARK_NODE_LINK) continue;
        const char* url = cmark_node_get_url(node);
        auto path = ResolveHref(context.Dir, url ? url : "");
        if (!path) continue;
        std::string rewritten = "/" + context.Repo +
                                (type == CMARK_NODE_IMAGE ? "/raw/" : "/blob/") + context.Ref +
                                "/" + *path;
        cmark_node_set_url(node, rewritten.c_str());
    }
    cmark_iter_free(iter);
}

// A segment a browser takes for "." or "..", escaped or not.
int dots(std::string_view segment) {
    auto is = [&](std::string_view dotted) { return EqualFoldASCII(segment, dotted); };
    if (is(".") || is("%2e")) return 1;
    if (is("..") || is(".%2e") || is("%2e.") || is("%2e%2e")) return 2;
    return 0;
}

// RFC 3986's remove_dot_segments for a path that begins with "/": "." and ".." segments go,
// and ".." never climbs above the root.
std::string removeDotSegments(std::string_view path) {
    std::vector<std::string_view> kept;
    bool trailingSlash = false;
    for (size_t pos = 1;;) {
        size_t end = path.find('/', pos);
        const bool last = end == std::string_view::npos;
        std::string_view segment = path.substr(pos, last ? std::string_view::npos : end - pos);
        if (const int dot = dots(segment)) {
            if (dot == 2 && !kept.empty()) kept.pop_back();
            trailingSlash = last;
        } else {
            kept.push_back(segment);
            trailingSlash = false;
        }
        if (last) break;
        pos = end + 1;
    }
    std::string out;
    for (std::string_view segment : kept) {
        out += '/';
        out += segment;
    }
    if (trailingSlash || out.empty()) out += '/';
    return out;
}

// The whole source as escaped text, for documents nested too deeply to render and for HTML
// that does not parse back the same.
std::string escapedSource(std::string_view source) {
    return escapedText(source);
}

constexpr std::string_view tooCostlyNotice =
    "<p><em>This document is too large to render, so it is shown as plain text.</em></p>\n";

// A document whose parse would take more than a render may: its source as preformatted text
// under a notice, sanitised in `arena` as a rendering is. Only what would start a tag or a
// character reference is escaped for the parser (the sanitiser escapes what it writes), so
// that a text of quotes is not five times its size there. The line feed after "<pre>" is the
// one a parser drops, so a source's own first line feed stays.
std::string shownAsText(std::string_view source, Arena& arena) {
    std::string html = "<pre>\n";
    html.reserve(source.size() + 16);
    for (char c : source) {
        if (c == '&') {
            html += "&amp;";
        } else if (c == '<') {
            html += "&lt;";
        } else {
            html += c;
        }
    }
    html += "</pre>";
    auto clean = sanitizeBounded(html, true, &arena);
    return std::string(tooCostlyNotice) + (clean ? *clean : escapedSource(source));
}

int64_t htmlBytes(const std::string& html) {
    return static_cast<int64_t>(html.size());
}

std::string sha256(std::string_view source) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(source.data()), source.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The sanitised HTML of a document, rendered afresh, or the context's error once it has ended.
// With `tooCostly`, the document is known to take more than a render may, and is not parsed
// again; a parse that stops for its cost sets it. Its fenced blocks are highlighted within
// `budget`.
Result<std::string> renderHTML(const Context& ctx, std::string_view source,
                               const std::optional<LinkContext>& context, bool& tooCostly,
                               highlight::Budget& budget) {
    // The Markdown tree goes before the sanitiser builds one of its own in the same memory:
    // each is tens of MB for the largest texts.
    Arena arena;
    if (tooCostly) return shownAsText(source, arena);
    char* rendered = nullptr;
    bool rawHTML = false;
    {
        Document doc(source, renderOptions, &arena, ctx);
        if (doc.End() == ParseEnd::canceled) return Fail(ctx.Err());
        if (doc.End() == ParseEnd::tooCostly) {
            tooCostly = true;
            return shownAsText(source, arena);
        }
        if (doc.End() == ParseEnd::tooDeep || treeDepth(doc.Root()) > maxNesting) {
            return escapedSource(source);
        }
        rawHTML = markNodes(doc.Root(), doc.Memory());
        if (context) rewriteRepoURLs(doc.Root(), *context);
        documentBudget = &budget;
        rendered = cmark_render_html_with_mem(doc.Root(), renderOptions, doc.Extensions(),
                                              cmark_get_default_mem_allocator());
        documentBudget = nullptr;
    }
    if (rendered == nullptr) return std::string();
    std::unique_ptr<char, decltype(&std::free)> owned(rendered, &std::free);
    if (ctx.Done()) return Fail(ctx.Err());
    auto clean = sanitizeBounded(rendered, !rawHTML, &arena);
    return clean ? std::move(*clean) : escapedSource(source);
}

}  // namespace

Renderer::Renderer(int maxTexts, int64_t maxTextBytes, std::chrono::nanoseconds highlightTime)
    : highlightTime_(highlightTime),
      cache_(
          util::NewSizedCache<std::string, std::string>(maxCachedDocuments, cacheBytes, htmlBytes)),
      texts_(util::NewSizedCache<std::string, std::string>(maxTexts, maxTextBytes, htmlBytes)),
      tooCostly_(util::NewCache<std::string, bool>(maxTooCostly, util::CacheClock::duration{})),
      largeRenders_(SlotRule(maxLargeRenders)),
      smallRenders_(smallRendersRule) {}

std::unique_ptr<Renderer> New() {
    return std::make_unique<Renderer>();
}

namespace {

std::string renderCacheKey(std::string_view key, const std::optional<LinkContext>& context) {
    std::string cacheKey(key);
    if (!key.empty() && context) {
        cacheKey += '\0' + context->Repo + '\0' + context->Ref + '\0' + context->Dir;
    }
    return cacheKey;
}

}  // namespace

std::optional<html::TrustedHTML> Renderer::Cached(std::string_view key,
                                                  const std::optional<LinkContext>& context) {
    if (key.empty()) return std::nullopt;
    auto hit = cache_.Get(renderCacheKey(key, context));
    if (!hit) return std::nullopt;
    return html::TrustedHTML(*hit);
}

Result<Renderer::Fresh> Renderer::renderFresh(const Context& ctx, const std::string& cacheKey,
                                              std::string_view source,
                                              const std::optional<LinkContext>& context,
                                              PageBudget* page) {
    // Nobody is left to wait for a render not begun.
    if (ctx.Done()) return Fail(ctx.Err());
    const int64_t cost = std::min(inlineCost(source), maxParseBytes);
    const bool large = cost > largeRenderBytes;
    const auto place = TRY(large ? largeRenders_.Enter(ctx) : smallRenders_.Enter(ctx, cost));
    // A render that will be kept ends as it would with its client there: stopped, it would be
    // paid again by every view, each cut as short (a fenced block of nested brackets took a
    // second of processor time per view and was never kept).
    const Context renderCtx = cacheKey.empty() ? ctx : WithoutCancel(ctx);
    // A document's highlighting is never cut short by its page, so no work on it is lost.
    const bool granted = !page || page->Left() >= highlightTime_;
    highlight::Budget budget(renderCtx, granted ? highlightTime_ : std::chrono::nanoseconds{});
    bool tooCostly = !cacheKey.empty() && tooCostly_.Get(cacheKey) != nullptr;
    const bool known = tooCostly;
    auto html = TRY(renderHTML(renderCtx, source, context, tooCostly, budget));
    if (tooCostly && !known && !cacheKey.empty()) tooCostly_.Set(cacheKey, true);
    return Fresh{std::move(html), granted || !budget.Exhausted()};
}

Result<html::TrustedHTML> Renderer::renderKept(util::Cache<std::string, std::string>& cache,
                                               const Context& ctx, const std::string& cacheKey,
                                               const std::function<Result<Fresh>()>& render) {
    std::optional<std::string> unkept;
    auto html = cache.GetOrLoad(ctx, cacheKey, [&]() -> Result<std::string> {
        auto fresh = TRY(render());
        if (fresh.keep) return std::move(fresh.html);
        unkept = std::move(fresh.html);
        return Fail(errNotKept);
    });
    if (unkept) return html::TrustedHTML(std::move(*unkept));
    return html::TrustedHTML(*TRY(std::move(html)));
}

html::TrustedHTML Renderer::Render(std::string_view source, std::string_view key,
                                   const std::optional<LinkContext>& context) {
    // Never fails: the source is at hand and nobody's leaving stops the rendering.
    return *Render(Context::Background(), source, key, context);
}

Result<html::TrustedHTML> Renderer::Render(const Context& ctx, std::string_view source,
                                           std::string_view key,
                                           const std::optional<LinkContext>& context,
                                           PageBudget* page) {
    const bool bySource = key.empty() && !context;
    auto& cache = bySource ? texts_ : cache_;
    const std::string cacheKey = bySource ? sha256(source) : renderCacheKey(key, context);
    if (cacheKey.empty()) {
        return html::TrustedHTML(TRY(renderFresh(ctx, "", source, context, page)).html);
    }
    return renderKept(cache, ctx, cacheKey,
                      [&] { return renderFresh(ctx, cacheKey, source, context, page); });
}

Result<html::TrustedHTML> Renderer::RenderOnce(const Context& ctx, std::string_view key,
                                               const std::optional<LinkContext>& context,
                                               const std::function<Result<std::string>()>& source) {
    const std::string cacheKey = renderCacheKey(key, context);
    if (cacheKey.empty()) {
        const std::string text = TRY(source());
        return html::TrustedHTML(TRY(renderFresh(ctx, "", text, context, nullptr)).html);
    }
    return renderKept(cache_, ctx, cacheKey, [&]() -> Result<Fresh> {
        const std::string text = TRY(source());
        return renderFresh(ctx, cacheKey, text, context, nullptr);
    });
}

std::optional<std::string> ResolveHref(std::string_view dir, std::string_view target) {
    static const RE2 urlSchemePattern(R"(^[a-zA-Z][a-zA-Z\d+\-.]*:)");
    if (RE2::PartialMatch(target, urlSchemePattern) || target.starts_with('#')) {
        return std::nullopt;
    }
    if (target.starts_with('/')) return std::string(target.substr(1));

    std::string encoded = encodeLoose(target);
    auto ref = boost::urls::parse_relative_ref(encoded);
    if (!ref) return std::nullopt;
    // The directory's names are escaped, each once; the target's path stays as its author
    // escaped it.
    std::string base = "/";
    for (size_t pos = 0; pos < dir.size();) {
        size_t end = std::min(dir.find('/', pos), dir.size());
        base += boost::urls::encode(dir.substr(pos, end - pos), boost::urls::pchars);
        base += '/';
        pos = end + 1;
    }
    return removeDotSegments(base + std::string(ref->encoded_path())).substr(1);
}

}  // namespace vq::markdown
