#include "web/helpers.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/text.hpp"
#include "db/sqlite.hpp"
#include "gitcmd/git.hpp"
#include "web/server.hpp"
#include "web/session.hpp"

namespace vq::web {

const re2::RE2 labelColorPattern("^#[0-9a-fA-F]{6}$");

void Render(http::ResponseWriter& w, int status, const html::Content& page, size_t largestPart) {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    w.Header().Set("Cache-Control", "no-store");
    w.WriteHeader(status);
    html::Builder b;
    b.Meter([&w](size_t bytes) { w.Hold(static_cast<int64_t>(bytes)); });
    // The frame around the largest part (navigation, branch lists) stays well within 64 KiB.
    if (largestPart > 0) b.Reserve(largestPart + (64 << 10));
    // Written first rather than prepended: a long page is not copied once more.
    b.Trusted(html::TrustedHTML("<!doctype html>"));
    b.Add(page);
    std::string text = b.Take();
    // Held, and charged, while the client takes it: the room the builder grew into past the
    // text goes first.
    if (text.capacity() > text.size() + (64 << 10)) text.shrink_to_fit();
    // The client may be gone; there is nobody left to tell.
    (void)w.Write(text);
}

bool tooLong(http::ResponseWriter& w, std::string_view value, int64_t limit) {
    if (static_cast<int64_t>(value.size()) <= limit) return false;
    http::Error(w, "Bad Request", 422);
    return true;
}

std::optional<int64_t> leadingInt(std::string_view text) {
    size_t end = 0;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == 0) return std::nullopt;
    int64_t value = 0;
    for (char c : text.substr(0, end)) {
        const int digit = c - '0';
        if (value > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string queryValue(http::Request& r, std::string_view name) {
    auto it = r.Query().find(std::string(name));
    return it == r.Query().end() || it->second.empty() ? std::string() : it->second.front();
}

std::vector<std::string> queryValues(http::Request& r, std::string_view name) {
    auto it = r.Query().find(std::string(name));
    return it == r.Query().end() ? std::vector<std::string>{} : it->second;
}

std::string trimmedFormValue(http::Request& r, std::string_view name) {
    return std::string(TrimUnicodeSpace(r.FormValueView(name)));
}

std::string normalizeLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::optional<std::string> formText(http::ResponseWriter& w, http::Request& r,
                                    std::string_view name, TextShape shape, int64_t maxBytes) {
    auto checked =
        CheckText(r.FormValue(name), shape, static_cast<size_t>(std::max<int64_t>(maxBytes, 0)));
    switch (checked.fault) {
        case TextFault::none:
            return std::move(checked.text);
        case TextFault::tooLong:
            tooLong(w, checked.text, maxBytes);
            break;
        case TextFault::notUTF8:
            http::Error(w, "Text must be valid UTF-8.", 400);
            break;
        case TextFault::control:
            http::Error(w, "Text must not contain control characters.", 400);
            break;
    }
    return std::nullopt;
}

namespace {

// A request runs its handler on one thread from start to end.
Error& failureCause() {
    thread_local Error cause;
    return cause;
}

}  // namespace

void noteFailure(const Error& cause) {
    failureCause() = cause;
}

void serverError(http::ResponseWriter& w, std::string_view message, const Error& cause) {
    noteFailure(cause);
    http::Error(w, message, 500);
}

void databaseError(http::ResponseWriter& w, const Error& cause) {
    serverError(w, "Database error", cause);
}

http::Handler logServerErrors(http::Handler next) {
    return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
        failureCause() = Error();
        next(w, r);
        const Error cause = std::exchange(failureCause(), Error());
        // The client went away and its request was cut short: nobody reads this answer, and
        // the server did nothing wrong.
        if (w.Status() < 500 || r.Context().Done()) return;
        if (cause) {
            Log("{} {}: {}: {}", r.method, r.path, w.Status(), cause);
        } else {
            Log("{} {}: {}", r.method, r.path, w.Status());
        }
    };
}

void serverBusy(http::ResponseWriter& w) {
    // Room comes back as the bodies holding it are read, and one that trickles is cut within
    // the rate floor's window, 30 s.
    w.Header().Set("Retry-After", "30");
    w.Header().Set("Connection", "close");
    http::Error(w, "The server is busy. Please try again later.", 503);
}

bool serverBodyFailure(http::ResponseWriter& w, const Error& err) {
    if (Is(err, http::ErrBodyRoom)) {
        serverBusy(w);
        return true;
    }
    if (Is(err, http::ErrUploadStore)) {
        serverError(w, "Internal Server Error", err);
        return true;
    }
    return false;
}

bool formOr400(http::ResponseWriter& w, http::Request& r) {
    auto parsed = r.ParseForm();
    if (parsed) return true;
    if (!serverBodyFailure(w, parsed.error())) http::Error(w, "Bad request", 400);
    return false;
}

bool readForm(http::ResponseWriter& w, http::Request& r) {
    auto parsed = r.ParseForm();
    if (parsed) return true;
    if (serverBodyFailure(w, parsed.error())) return false;
    if (r.BodyLimitHit() || parsed.error().Message() == "http: POST too large") {
        http::Error(w, "Request too large", 413);
    } else {
        http::Error(w, "Bad request", 400);
    }
    return false;
}

std::string formEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == ' ') {
            out += '+';
        } else {
            out += queryEscape(std::string_view(&c, 1));
        }
    }
    return out;
}

int gitStatusCode(const Error& err) {
    using namespace gitcmd;
    if (Is(err, ErrNotFound) || Is(err, ErrRefNotResolved)) return 404;
    if (Is(err, ErrAlreadyExists) || Is(err, ErrRefChanged) || Is(err, ErrPatchDoesNotApply)) {
        return 409;
    }
    if (Is(err, ErrInvalidRepoName) || Is(err, ErrInvalidRef)) return 400;
    return 500;
}

std::string refParam(const http::Request& r, std::string_view name) {
    std::string value = r.Param(name);
    if (r.rawPath.empty()) return value;
    return http::UnescapePath(value).value_or(std::move(value));
}

bool isUniqueViolation(const Error& err) {
    return db::IsUniqueViolation(err);
}

// The repository a lookup found, when it is on disk; otherwise the answer is written.
std::optional<db::Repo> Server::foundRepo(http::ResponseWriter& w,
                                          Result<std::optional<db::Repo>> lookup) const {
    if (!lookup) {
        serverError(w, "Internal Server Error", lookup.error());
        return std::nullopt;
    }
    if (!*lookup) {
        http::Error(w, "Not found", 404);
        return std::nullopt;
    }
    if (!repoOnDisk(w, (*lookup)->Name)) return std::nullopt;
    return std::move(**lookup);
}

std::optional<db::Repo> Server::visibleRepo(http::ResponseWriter& w, http::Request& r) {
    const auto* user = User(r);
    // A private repository of someone else looks exactly like a missing one.
    return foundRepo(w, DB.GetRepo(r.Context(), r.Param("repo"), user && user->IsAdmin));
}

std::optional<db::Repo> Server::adminRepo(http::ResponseWriter& w, http::Request& r) {
    return foundRepo(w, DB.RepoByName(r.Context(), r.Param("repo")));
}

bool Server::repoOnDisk(http::ResponseWriter& w, std::string_view name) const {
    struct stat status;
    // Only a directory known to be gone is reported; any other failure shows up later, where
    // git itself runs.
    if (::stat(Git.RepoPath(name).c_str(), &status) != 0 && errno == ENOENT) {
        http::Error(w, "Repository directory is missing on disk", 404);
        return false;
    }
    return true;
}

std::string shadowedRefMessage(const Error& err, std::string_view name) {
    std::string_view kind;
    if (Is(err, gitcmd::ErrTagExists)) kind = "tag";
    if (Is(err, gitcmd::ErrBranchExists)) kind = "branch";
    if (kind.empty()) return "";
    return fmt::format("A {} named {} already exists.", kind, noticeQuote(name));
}

bool validRefName(std::string_view name) {
    static const RE2 pattern(R"(^[a-zA-Z0-9._][a-zA-Z0-9._\-/]*$)");
    return !name.empty() && name.size() <= 255 && RE2::FullMatch(name, pattern) &&
           gitcmd::PlainRefName(name) && gitcmd::StorableRefName(name);
}

}  // namespace vq::web
