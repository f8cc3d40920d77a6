/*
 * Keeps header fields in the order they were added and finds them by name, ignoring case when the
 * name is made of token bytes and exactly otherwise. Keys are canonicalized once when stored; a
 * small header is then scanned field by field, while a larger one is looked up through a hash
 * index of position chains. A non-empty next_ marks that index as live, so Add, Set and Del keep
 * it in step with fields_ before returning. Write emits the fields sorted by key, and free
 * functions cover token bytes, blanks and status codes.
 */
#include "http/header.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <span>

namespace vq::http {
namespace {

// Built at compile time and indexed by byte value: true for the bytes HTTP allows in a token.
constexpr auto kTokenChars = [] {
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) table[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 'a' + 'A'] = true;
    // The loop variable is unsigned so that it can index the table directly.
    for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
    return table;
}();

// Touches A to Z alone and ignores the locale, so bytes above 0x7f compare as they are.
char LowerASCII(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether `key` names the field: a key of token bytes is its canonical form in any case, any
// other key only itself.
bool Names(const Header::Field& field, std::string_view key) {
    if (field.key.size() != key.size()) return false;
    // A key stored with a non-token byte was never canonicalized, so "x y" and "X y" stay two
    // different names.
    if (!field.token) return field.key == key;
    for (size_t i = 0; i < key.size(); ++i) {
        if (LowerASCII(field.key[i]) != LowerASCII(key[i])) return false;
    }
    return true;
}

// Looser than the token table: a name like "a(b" passes, while blanks, control bytes, colons and
// bytes from 0x7f up would corrupt the header line and fail.
bool ValidFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (unsigned char c : name) {
        if (c <= ' ' || c >= 0x7f || c == ':') return false;
    }
    return true;
}

}  // namespace

bool IsTokenChar(unsigned char c) {
    return kTokenChars[c];
}

// Returns a view into the same bytes, empty when there is nothing but spaces and tabs. Line breaks
// are not trimmed.
std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

namespace {

// Writes the canonical form of `key` into `out` and returns whether the key is all token
// bytes; a key that is not is kept as given.
bool Canonicalize(std::string_view key, std::string& out) {
    // Letters are capitalized at the start and after each dash, and lowered elsewhere:
    // "content-TYPE" becomes "Content-Type". An empty key has no offending byte, so it returns
    // true, which is why Write checks for it separately.
    out.assign(key);
    bool upper = true;
    for (auto& c : out) {
        if (!kTokenChars[static_cast<unsigned char>(c)]) {
            // Letters before the offending byte may have been changed already: "a b" is "A b" by
            // the time the space is seen, so the original is copied back.
            out.assign(key);
            return false;
        }
        if (upper && c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return true;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view key) {
    std::string out;
    Canonicalize(key, out);
    return out;
}

// Looks a name up in the index; meaningful only while next_ is non-empty. The pointer refers into
// index_, so it must not be kept across a reindex.
const Header::Chain* Header::chain(std::string_view key) const {
    // Kept, so a lookup of a long name allocates nothing.
    thread_local std::string stored;
    // Keys in the index went through the same function, so a hash match here agrees with what
    // Names would decide.
    Canonicalize(key, stored);
    auto it = index_.find(stored);
    return it == index_.end() ? nullptr : &it->second;
}

const Header::Field* Header::find(std::string_view key) const {
    // Both paths give the earliest field of that name: a chain starts at the lowest position, and
    // the scan stops at its first match.
    if (!next_.empty()) {
        const Chain* names = chain(key);
        return names ? &fields_[names->first] : nullptr;
    }
    for (const auto& field : fields_) {
        if (Names(field, key)) return &field;
    }
    return nullptr;
}

std::string Header::Get(std::string_view key) const {
    return std::string(View(key));
}

// The view points into the stored value, so changing the header can invalidate it; Get returns a
// copy instead. A missing field and an empty value look the same here, and Has tells them apart.
std::string_view Header::View(std::string_view key) const {
    const auto* field = find(key);
    return field ? std::string_view(field->value) : std::string_view();
}

std::vector<std::string> Header::Values(std::string_view key) const {
    std::vector<std::string> values;
    if (!next_.empty()) {
        if (const Chain* names = chain(key)) {
            values.reserve(names->count);
            // Links run from lower to higher positions, so the values come out in the order they
            // were added, as in the scan below.
            for (uint32_t at = names->first; at != kEnd; at = next_[at]) {
                values.push_back(fields_[at].value);
            }
        }
        return values;
    }
    for (const auto& field : fields_) {
        if (Names(field, key)) values.push_back(field.value);
    }
    return values;
}

size_t Header::Count(std::string_view key) const {
    if (!next_.empty()) {
        const Chain* names = chain(key);
        return names ? names->count : 0;
    }
    return static_cast<size_t>(
        std::ranges::count_if(fields_, [&](const Field& field) { return Names(field, key); }));
}

bool Header::Has(std::string_view key) const {
    return find(key) != nullptr;
}

void Header::Set(std::string_view key, std::string_view value) {
    // The cast is sound because this method is not const. Only the value is changed through it, so
    // the key and its index entry stay right.
    auto* field = const_cast<Field*>(find(key));
    if (field == nullptr) return Add(key, value);
    field->value.assign(value);
    // The rest of the name's values go; a key sent in another case is stored as first set.
    const auto first = static_cast<size_t>(field - fields_.data());
    // The index already knows there is no second value, which saves the scan. The chain exists,
    // since find has just gone through it.
    if (!next_.empty() && chain(key)->count == 1) return;
    auto rest = std::remove_if(fields_.begin() + static_cast<std::ptrdiff_t>(first) + 1,
                               fields_.end(), [&](const Field& f) { return Names(f, key); });
    if (rest == fields_.end()) return;
    fields_.erase(rest, fields_.end());
    // Erasing shifts the positions of later fields, so every stored link would be stale.
    reindex();
}

void Header::Add(std::string_view key, std::string_view value) {
    // Room for a usual answer's fields at once rather than growing into it, and small enough
    // to stay in the allocator's cache of each thread.
    if (fields_.empty()) fields_.reserve(8);
    auto& field = fields_.emplace_back();
    field.token = Canonicalize(key, field.key);
    field.value.assign(value);
    // A live index is extended by the new last position; otherwise it is built from scratch once
    // the fields outnumber kIndexFrom.
    if (!next_.empty()) {
        index(static_cast<uint32_t>(fields_.size() - 1));
    } else if (fields_.size() > kIndexFrom) {
        reindex();
    }
}

void Header::Del(std::string_view key) {
    // With a live index, an absent name is known without scanning the fields.
    if (!next_.empty() && chain(key) == nullptr) return;
    if (std::erase_if(fields_, [&](const Field& field) { return Names(field, key); }) > 0) {
        reindex();
    }
}

// Links the field at `at` to the end of its name's chain. Positions must arrive in order from 0,
// because push_back has to create exactly next_[at]. For keys A, B, A the result is next_ = {2,
// kEnd, kEnd}, with A's chain first 0, last 2, count 2.
void Header::index(uint32_t at) {
    next_.push_back(kEnd);
    // The count starts at 0 because the shared increment below also runs for a new name.
    auto [it, added] = index_.try_emplace(fields_[at].key, Chain{at, at, 0});
    if (!added) next_[it->second.last] = at;
    it->second.last = at;
    ++it->second.count;
}

void Header::reindex() {
    index_.clear();
    next_.clear();
    // Leaving next_ empty sends lookups back to scanning. The upper bound keeps positions within
    // uint32_t and distinct from kEnd, the end-of-chain mark.
    if (fields_.size() <= kIndexFrom || fields_.size() >= kEnd) {
        next_.shrink_to_fit();
        return;
    }
    next_.reserve(fields_.size());
    for (uint32_t at = 0; at < fields_.size(); ++at) index(at);
}

// Estimates the heap memory held, from capacities rather than sizes, so spare room counts too. A
// string of capacity 30 adds 30 bytes, one of capacity 15 adds none.
int64_t Header::Bytes() const {
    // A string's bytes beyond its own object live on the heap once past the short form; a
    // map node holds its key, the chain, a hash and a link.
    constexpr size_t kShort = 15;
    constexpr size_t kNode = sizeof(std::string) + sizeof(Chain) + 2 * sizeof(void*);
    const auto heap = [](const std::string& s) { return s.capacity() > kShort ? s.capacity() : 0; };
    size_t bytes = fields_.capacity() * sizeof(Field) + next_.capacity() * sizeof(uint32_t);
    for (const auto& field : fields_) bytes += heap(field.key) + heap(field.value);
    for (const auto& [key, names] : index_) bytes += kNode + heap(key);
    bytes += index_.bucket_count() * sizeof(void*);
    return static_cast<int64_t>(bytes);
}

// Appends the fields to `out` without the closing blank line. Fields with equal keys keep the
// order they were added in.
void Header::Write(std::string& out) const {
    const auto byKey = [](const Field* a, const Field* b) { return a->key < b->key; };
    // An answer carries a dozen fields or so: they are put in order on the stack, without the
    // buffer a stable sort takes.
    constexpr size_t kOnStack = 32;
    std::array<const Field*, kOnStack> onStack;
    std::vector<const Field*> many;
    std::span<const Field*> order;
    if (fields_.size() <= kOnStack) {
        order = std::span(onStack.data(), fields_.size());
        for (size_t i = 0; i < fields_.size(); ++i) {
            size_t j = i;
            // Insertion sort; the strict comparison stops at an equal key, which keeps repeated
            // fields in order.
            for (; j > 0 && byKey(&fields_[i], order[j - 1]); --j) order[j] = order[j - 1];
            order[j] = &fields_[i];
        }
    } else {
        for (const auto& field : fields_) many.push_back(&field);
        std::ranges::stable_sort(many, byKey);
        // The span borrows the vector's storage, so it is taken after the last push_back.
        order = many;
    }
    // One allocation for the head, and room for the blank line that ends it.
    size_t bytes = out.size() + 2;
    // The 4 covers ": " and the line end: "Host" with value "a" takes 4 + 1 + 4 = 9 bytes.
    for (const Field* field : order) bytes += field->key.size() + field->value.size() + 4;
    out.reserve(bytes);
    for (const Field* field : order) {
        // Token bytes are all valid in a name; only an empty key or one kept as given is checked.
        if ((!field->token || field->key.empty()) && !ValidFieldName(field->key)) continue;
        out += field->key;
        out += ": ";
        const std::string& value = field->value;
        // Ordinary values are appended whole. One with a line break has each such byte turned into
        // a space, so "a\r\nb" goes out as "a  b" and cannot begin another header line; its
        // length, and so the reserved size, is unchanged.
        if (std::memchr(value.data(), '\r', value.size()) == nullptr &&
            std::memchr(value.data(), '\n', value.size()) == nullptr) {
            out += value;
        } else {
            for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
        }
        out += "\r\n";
    }
}

// The views refer to string literals and stay valid for good. A code not listed gives an empty
// view.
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

// False for 1xx, 204 and 304, whose answers end after the headers in HTTP. The request method is
// not considered, so HEAD needs its own check.
bool BodyAllowedForStatus(int code) {
    if (code >= 100 && code <= 199) return false;
    return code != 204 && code != 304;
}

}  // namespace vq::http
