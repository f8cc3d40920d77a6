/*
 * Parses media-type headers and splits a multipart body into parts while it streams in through a
 * read callback. ParseMediaType serves the two helpers that take a field name and a file name from
 * a part's Content-Disposition. The reader keeps one buffer with a start and an end offset: Fill
 * appends source bytes, NextPart passes a boundary line and parses the headers behind it, and
 * ReadPart hands out content up to the next boundary. Callers alternate NextPart with ReadPart. A
 * view into the buffer must not be used after Fill, which may move or reallocate the bytes.
 */
#include "http/multipart.hpp"

#include <cstring>
#include <vector>

#include "base/text.hpp"
#include "http/url.hpp"

namespace vq::http {

const vq::Error ErrMessageTooLarge("multipart: message too large");

namespace {

// Fill makes at least this much free space before it calls the source.
constexpr size_t kReadSize = 32 * 1024;
// Bounds all header lines of one part together, line ends included.
constexpr size_t kMaxPartHeader = 16 * 1024;
// Blanks allowed between a boundary and its line end.
constexpr size_t kMaxPadding = 256;

bool IsTSpecial(char c) {
    return std::strchr("()<>@,;:\\\"/[]?=", c) != nullptr;
}

// Control bytes, space, DEL and bytes from 0x80 up are refused before the separators are looked
// up.
bool IsMIMETokenChar(unsigned char c) {
    return c > ' ' && c < 0x7f && !IsTSpecial(static_cast<char>(c));
}

// Cuts the longest run of token characters off the front of `s`. If the first byte is not one, the
// result is empty and `s` is unchanged, which callers treat as a syntax error.
std::string_view ConsumeToken(std::string_view& s) {
    size_t i = 0;
    while (i < s.size() && IsMIMETokenChar(static_cast<unsigned char>(s[i]))) ++i;
    auto token = s.substr(0, i);
    s.remove_prefix(i);
    return token;
}

// Takes a bare token or a quoted string off the front of `s`. nullopt means that nothing usable
// was there or that a quote was never closed; an empty quoted string is a valid, empty value.
std::optional<std::string> ConsumeValue(std::string_view& s) {
    if (s.empty()) return std::nullopt;
    if (s.front() != '"') {
        auto token = ConsumeToken(s);
        if (token.empty()) return std::nullopt;
        return std::string(token);
    }
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"') {
            s.remove_prefix(i + 1);
            return out;
        }
        // A backslash makes the next byte literal, so an escaped quote is added to the value
        // instead of ending it.
        if (c == '\\' && i + 1 < s.size()) c = s[++i];
        out += c;
    }
    return std::nullopt;
}

}  // namespace

// The type is one token, or two around a slash, so "form-data" passes as well as "text/html". An
// error in one parameter fails the whole text.
Result<MediaType> ParseMediaType(std::string_view text) {
    MediaType media;
    auto semi = text.find(';');
    auto base = TrimSpace(text.substr(0, semi));
    if (base.empty()) return Fail("mime: no media type");
    auto slash = base.find('/');
    auto check = [](std::string_view token) {
        if (token.empty()) return false;
        for (unsigned char c : token) {
            if (!IsMIMETokenChar(c)) return false;
        }
        return true;
    };
    if (!check(base.substr(0, slash)) ||
        (slash != std::string_view::npos && !check(base.substr(slash + 1)))) {
        return Fail("mime: expected token after slash");
    }
    media.type = ToLowerASCII(base);
    if (semi == std::string_view::npos) return media;
    // Starts at the semicolon itself, so that every round of the loop can demand one before a
    // parameter.
    auto rest = text.substr(semi);
    for (;;) {
        rest = TrimSpace(rest);
        if (rest.empty()) break;
        if (rest.front() != ';') return Fail("mime: invalid media parameter");
        rest.remove_prefix(1);
        rest = TrimSpace(rest);
        // A closing semicolon with nothing behind it is accepted.
        if (rest.empty()) break;
        auto key = ConsumeToken(rest);
        rest = TrimSpace(rest);
        if (key.empty() || rest.empty() || rest.front() != '=') {
            return Fail("mime: invalid media parameter");
        }
        rest.remove_prefix(1);
        rest = TrimSpace(rest);
        auto value = ConsumeValue(rest);
        if (!value) return Fail("mime: invalid media parameter");
        auto name = ToLowerASCII(key);
        // Names are compared in lower case, so "Name=a; name=b" fails here instead of one value
        // silently replacing the other.
        if (media.params.contains(name)) return Fail("mime: duplicate parameter name");
        media.params[name] = std::move(*value);
    }
    return media;
}

// A part without the header gives "" too: Get returns "", which ParseMediaType refuses.
std::string PartFormName(const Header& partHeader) {
    auto disposition = ParseMediaType(partHeader.Get("Content-Disposition"));
    if (!disposition || disposition->type != "form-data") return "";
    auto it = disposition->params.find("name");
    return it == disposition->params.end() ? "" : it->second;
}

// Does not look at the disposition type, unlike PartFormName. Both "dir/a.txt" and "dir/a.txt/"
// give "a.txt".
std::string PartFileName(const Header& partHeader) {
    auto disposition = ParseMediaType(partHeader.Get("Content-Disposition"));
    if (!disposition) return "";
    auto it = disposition->params.find("filename");
    if (it == disposition->params.end() || it->second.empty()) return "";
    // Only the last element of a path names the file; the directories are the sender's.
    std::string_view name = it->second;
    while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
    auto slash = name.rfind('/');
    if (slash != std::string_view::npos && name.size() > 1) name = name.substr(slash + 1);
    return std::string(name);
}

// The unread bytes are buffer[start, end). When a part has ended they begin with the dashes of the
// boundary that ended it, and NextPart relies on that.
struct MultipartReader::Impl {
    ReadFunc read;
    std::string dashBoundary;    // "--boundary"
    std::string nlDashBoundary;  // "\n--boundary"
    std::vector<char> buffer;
    size_t start = 0;
    size_t end = 0;
    // Once set, Fill no longer calls the source and Classify no longer asks for more bytes.
    bool eof = false;
    bool started = false;
    bool inPart = false;
    // The boundary after the current part was found and `start` stands on its first dash.
    bool partDone = false;
    bool finished = false;
    size_t parts = 0;

    std::string_view Data() const { return {buffer.data() + start, end - start}; }

    // Reads more; false when the source has ended.
    Result<bool> Fill() {
        if (eof) return false;
        // Unread bytes move to the front only when none are left or more than half of the buffer
        // lies behind `start`, so that not every read pays for a copy.
        if (start > 0 && (start == end || start > buffer.size() / 2)) {
            std::memmove(buffer.data(), buffer.data() + start, end - start);
            end -= start;
            start = 0;
        }
        if (buffer.size() - end < kReadSize) buffer.resize(end + kReadSize);
        auto n = TRY(read(buffer.data() + end, buffer.size() - end));
        if (n == 0) {
            eof = true;
            return false;
        }
        end += n;
        return true;
    }

    // Classifies what follows a boundary at `at` in the data: 1 a boundary line (the part
    // ends), 2 the closing boundary, 0 not a boundary, -1 more bytes needed.
    int Classify(std::string_view data, size_t at) {
        size_t i = at + dashBoundary.size();
        if (i >= data.size()) return eof ? 0 : -1;
        if (data[i] == '-') {
            if (i + 1 >= data.size()) return eof ? 0 : -1;
            return data[i + 1] == '-' ? 2 : 0;
        }
        return Padding(data, i);
    }

    // Checks the blanks and the line end after a boundary, with the results of Classify. Both CR
    // LF and a bare LF end the line.
    int Padding(std::string_view data, size_t i) {
        size_t limit = i + kMaxPadding;
        while (i < data.size() && i < limit && (data[i] == ' ' || data[i] == '\t')) ++i;
        // More bytes are asked for only below the padding bound; without it, endless blanks would
        // keep the buffer growing.
        if (i >= data.size()) return eof || i >= limit ? 0 : -1;
        if (data[i] == '\n') return 1;
        if (data[i] == '\r') {
            if (i + 1 >= data.size()) return eof ? 0 : -1;
            return data[i + 1] == '\n' ? 1 : 0;
        }
        return 0;
    }

    // Consumes a boundary line at the start of the data (padding and line end included).
    void SkipBoundaryLine() {
        // Needs a Classify result of 1 first: that proves the line end is in the buffer, so the
        // unchecked indexing stays inside the data.
        auto data = Data();
        size_t i = dashBoundary.size();
        while (data[i] == ' ' || data[i] == '\t') ++i;
        if (data[i] == '\r') ++i;
        start += i + 1;
    }

    Result<std::optional<Header>> NextPart() {
        if (finished) return std::optional<Header>();
        // Unread content is drained first, because the search below expects the data to begin with
        // a boundary once a part has been opened.
        if (inPart && !partDone) {
            char sink[8192];
            for (;;) {
                auto n = TRY(ReadPart(sink, sizeof sink));
                if (n == 0) break;
            }
        }
        // Find the boundary: the first one may follow a preamble.
        for (;;) {
            auto data = Data();
            if (!started) {
                if (data.size() >= dashBoundary.size() && data.starts_with(dashBoundary)) {
                    int kind = Classify(data, 0);
                    if (kind > 0) {
                        if (kind == 2) return Finish();
                        started = true;
                        SkipBoundaryLine();
                        break;
                    }
                    if (kind < 0) {
                        if (!TRY(Fill())) return Fail("multipart: NextPart: EOF");
                        continue;
                    }
                }
                auto at = data.find(nlDashBoundary);
                if (at != std::string_view::npos) {
                    // Step just past the newline, so that the next round finds the boundary at the
                    // start of the data and classifies it there.
                    start += at + 1;
                    continue;
                }
                // Drop the preamble, keeping what may begin a boundary.
                if (data.size() > nlDashBoundary.size()) start = end - nlDashBoundary.size();
                if (!TRY(Fill())) return Fail("multipart: NextPart: EOF");
                continue;
            }
            // After a part: the data begins with the boundary that ended it.
            int kind = data.size() >= dashBoundary.size() ? Classify(data, 0) : -1;
            if (kind < 0) {
                if (!TRY(Fill())) return Fail("multipart: NextPart: EOF");
                continue;
            }
            if (kind == 2) return Finish();
            if (kind == 0) return Fail("multipart: expecting a new Part");
            SkipBoundaryLine();
            break;
        }
        // Parts without a form name count as well, since this runs before the headers are read.
        if (++parts > kMaxFormFields) return Fail(ErrMessageTooLarge);
        auto header = TRY(ReadPartHeader());
        inPart = true;
        partDone = false;
        return std::optional<Header>(std::move(header));
    }

    // From here on NextPart returns nullopt and ReadPart 0; what follows the closing boundary is
    // not looked at.
    Result<std::optional<Header>> Finish() {
        finished = true;
        inPart = false;
        return std::optional<Header>();
    }

    Result<Header> ReadPartHeader() {
        Header header;
        size_t used = 0;
        for (;;) {
            auto data = Data();
            auto nl = data.find('\n');
            if (nl == std::string_view::npos) {
                // `used` counts finished lines only, so a line still waiting for its newline needs
                // this bound of its own.
                if (data.size() > kMaxPartHeader) return Fail(ErrMessageTooLarge);
                if (!TRY(Fill())) return Fail("multipart: NextPart: EOF");
                continue;
            }
            used += nl + 1;
            if (used > kMaxPartHeader) return Fail(ErrMessageTooLarge);
            auto line = data.substr(0, nl);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            start += nl + 1;
            if (line.empty()) return header;
            auto colon = line.find(':');
            if (colon == std::string_view::npos || colon == 0) {
                return Fail("multipart: malformed MIME header line: {}", line);
            }
            header.Add(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
        }
    }

    // Gives out content only up to where a delimiter might begin, so a boundary split across two
    // reads is not mistaken for content. A `size` of 0 also returns 0, so it must be positive for
    // 0 to mean the end.
    Result<size_t> ReadPart(char* out, size_t size) {
        if (!inPart || partDone || size == 0) return 0;
        for (;;) {
            auto data = Data();
            // Where the part may end: a confirmed delimiter, or a spot we cannot judge yet.
            size_t safe =
                data.size() > nlDashBoundary.size() ? data.size() - nlDashBoundary.size() : 0;
            std::optional<size_t> ends;
            size_t from = 0;
            for (;;) {
                auto at = data.find(nlDashBoundary, from);
                if (at == std::string_view::npos) break;
                int kind = Classify(data, at + 1);
                if (kind > 0) {
                    ends = at;
                    break;
                }
                if (kind < 0) {
                    // Too few bytes to decide: hold back everything from this newline on and judge
                    // it again after Fill.
                    safe = std::min(safe, at);
                    break;
                }
                // Boundary text followed by something else is ordinary content, so the search goes
                // on behind it.
                from = at + 1;
            }
            size_t limit = safe;
            if (ends) {
                limit = *ends;
                // The CR belongs to the delimiter, not to the content: in "abc\r\n--b" `ends` is 4
                // and `limit` becomes 3.
                if (limit > 0 && data[limit - 1] == '\r') --limit;
            } else if (limit > 0 && data[limit - 1] == '\r') {
                --limit;  // may be the start of the delimiter's line end
            }
            if (limit > 0) {
                size_t n = std::min(limit, size);
                std::memcpy(out, data.data(), n);
                start += n;
                if (ends && n == limit) {
                    // Takes back the advance by n and steps past the newline instead: in that
                    // example `start` moves 5 bytes in all, onto the dashes. If the caller's
                    // buffer was too small for all the content, the next call finds the delimiter
                    // again.
                    start = start - n + *ends + 1;
                    partDone = true;
                }
                return n;
            }
            if (ends) {
                start += *ends + 1;
                partDone = true;
                return 0;
            }
            // A source that ends before a delimiter is an error, so a cut-off part does not pass
            // for a complete one.
            if (!TRY(Fill())) return Fail("multipart: NextPart: EOF");
        }
    }
};

MultipartReader::MultipartReader(ReadFunc read, std::string boundary)
    : impl_(std::make_unique<Impl>()) {
    impl_->read = std::move(read);
    impl_->dashBoundary = "--" + boundary;
    // Begins with LF alone, so that bodies with bare LF line ends match too; ReadPart strips a CR
    // before it.
    impl_->nlDashBoundary = "\n--" + boundary;
}

MultipartReader::~MultipartReader() = default;

Result<std::optional<Header>> MultipartReader::NextPart() {
    return impl_->NextPart();
}

Result<size_t> MultipartReader::ReadPart(char* buffer, size_t size) {
    return impl_->ReadPart(buffer, size);
}

}  // namespace vq::http
