#include "http/header.hpp"

namespace vq::http {
bool IsTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
            return true;
        default:
            return false;
    }
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string CanonicalHeaderKey(std::string_view key) {
    for (unsigned char c : key) {
        if (!IsTokenChar(c)) return std::string(key);
    }
    std::string out(key);
    bool upper = true;
    for (auto& c : out) {
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

namespace {

// Whether CanonicalHeaderKey would return the key unchanged.
bool IsCanonical(std::string_view key) {
    bool upper = true;
    for (unsigned char c : key) {
        if (!IsTokenChar(c)) return true;  // such a key is kept as given
    }
    for (unsigned char c : key) {
        if (upper ? (c >= 'a' && c <= 'z') : (c >= 'A' && c <= 'Z')) return false;
        upper = c == '-';
    }
    return true;
}

// The key's entry, without building a string when the key is already canonical.
template <class Fields>
auto Find(Fields& fields, std::string_view key) {
    return IsCanonical(key) ? fields.find(key) : fields.find(CanonicalHeaderKey(key));
}

}  // namespace

std::string Header::Get(std::string_view key) const {
    const auto& values = Values(key);
    return values.empty() ? std::string() : values.front();
}

const std::vector<std::string>& Header::Values(std::string_view key) const {
    static const std::vector<std::string> none;
    auto it = Find(fields_, key);
    return it == fields_.end() ? none : it->second;
}

bool Header::Has(std::string_view key) const {
    return Find(fields_, key) != fields_.end();
}

void Header::Set(std::string_view key, std::string_view value) {
    if (auto it = Find(fields_, key); it != fields_.end()) {
        it->second.assign(1, std::string(value));
        return;
    }
    fields_[CanonicalHeaderKey(key)] = {std::string(value)};
}

void Header::Add(std::string_view key, std::string_view value) {
    if (auto it = Find(fields_, key); it != fields_.end()) {
        it->second.emplace_back(value);
        return;
    }
    fields_[CanonicalHeaderKey(key)].emplace_back(value);
}

void Header::Del(std::string_view key) {
    if (auto it = Find(fields_, key); it != fields_.end()) fields_.erase(it);
}

std::string_view StatusText(int code) {
    switch (code) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 103:
            return "Early Hints";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non-Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Request Entity Too Large";
        case 414:
            return "Request URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Requested Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 425:
            return "Too Early";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "";
    }
}

bool BodyAllowedForStatus(int code) {
    if (code >= 100 && code <= 199) return false;
    return code != 204 && code != 304;
}

}  // namespace vq::http
