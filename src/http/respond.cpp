/*
 * Sends the short answers handlers give, and implements the recorder that keeps an answer in
 * memory. Errors and redirects finish their headers first, then set the status and write the body,
 * because a writer may fix its headers at the status: the recorder copies them there and ignores
 * later changes. SetCookie therefore has to come before the status too.
 */
#include "http/respond.hpp"

#include <boost/url/parse.hpp>

#include "base/text.hpp"
#include "http/url.hpp"

namespace vq::http {
namespace {

// ASCII passes unchanged, "%" included, so an escape already in the text is not escaped twice.
std::string HexEscapeNonASCII(std::string_view s) {
    std::string out;
    // Unsigned, because a signed char above 0x7F would be negative and pass the ASCII test.
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
            continue;
        }
        AppendEscaped(out, c);
    }
    return out;
}

}  // namespace

void Error(ResponseWriter& w, std::string_view message, int status) {
    auto& h = w.Header();
    // A length set for the intended body would not fit this message.
    h.Del("Content-Length");
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(status);
    (void)w.Write(std::string(message) + "\n");
}

std::string HTMLEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&#34;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view target, int status) {
    std::string url(target);
    auto parsed = boost::urls::parse_uri_reference(url);
    if (parsed && !parsed->has_scheme() && !parsed->has_authority()) {
        std::string oldPath = r.path.empty() ? "/" : r.path;
        if (url.empty() || url.front() != '/') {
            // From "/a/b", the target "c" gives "/a/c" and an empty target gives "/a/".
            url = oldPath.substr(0, oldPath.rfind('/') + 1) + url;
        }
        std::string query;
        // Set aside so that cleaning leaves slashes and dots in the query alone.
        if (auto q = url.find('?'); q != std::string::npos) {
            query = url.substr(q);
            url.resize(q);
        }
        bool trailing = url.ends_with('/');
        url = CleanPath(url);
        if (trailing && !url.ends_with('/')) url += '/';
        url += query;
    }
    auto& h = w.Header();
    // Read before the type is set below: with a type already chosen, neither the HTML type nor the
    // link is added.
    bool hadType = h.Has("Content-Type");
    h.Set("Location", HexEscapeNonASCII(url));
    if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
        h.Set("Content-Type", "text/html; charset=utf-8");
    }
    w.WriteHeader(status);
    // Written for HEAD too: the server drops the body but keeps its Content-Length.
    if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
        (void)w.Write(
            fmt::format("<a href=\"{}\">{}</a>.\n\n", HTMLEscape(url), StatusText(status)));
    }
}

void redirectTo(ResponseWriter& w, const Request& r, std::string_view target) {
    Redirect(w, r, target, 302);
}

void SetCookie(ResponseWriter& w, const Cookie& cookie) {
    auto line = CookieString(cookie);
    if (!line.empty()) w.Header().Add("Set-Cookie", line);
}

Result<void> parseUploadForm(Request& r, int64_t maxMemory) {
    auto parsed = r.ParseMultipartForm(maxMemory);
    // Any other body falls through to ParseForm, which after a multipart success only repeats the
    // first parse's result.
    if (!parsed && !Is(parsed.error(), ErrNotMultipart)) return parsed;
    return r.ParseForm();
}

void ResponseRecorder::WriteHeader(int status) {
    // The first status wins; 0 means none has been set.
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
}

Result<void> ResponseRecorder::Write(std::string_view data) {
    if (status_ == 0) WriteHeader(200);
    body_.append(data);
    return {};
}

Result<void> ResponseRecorder::Flush() {
    if (status_ == 0) WriteHeader(200);
    return {};
}

}  // namespace vq::http
