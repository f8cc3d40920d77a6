// Header fields and status texts: keys are kept in canonical form ("Content-Type"), so
// lookups ignore case, and a name may carry several values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vq::http {

// Whether the byte may stand in a token (a header name, a cookie name).
bool IsTokenChar(unsigned char c);

// `s` without leading and trailing spaces and tabs.
std::string_view TrimBlanks(std::string_view s);

// "content-type" -> "Content-Type"; a key with a byte that is not a token character is left
// as it is.
std::string CanonicalHeaderKey(std::string_view key);

// The fields in the order they were added, each a key and one value. Every request and answer
// has one, so a field costs no more than its strings (a short one none), and a lookup compares
// keys ignoring case rather than building the canonical form of the key looked for. A few
// dozen fields are walked; past that the fields are indexed by name as they are added, so a
// head of a quarter million fields costs a lookup no more than one of ten.
class Header {
public:
    struct Field {
        std::string key;
        std::string value;
        bool token = true;  // the key is all token bytes, so case does not tell keys apart
    };

    // The first value of the name, or "".
    std::string Get(std::string_view key) const;
    // Get without the copy: valid until the header changes.
    std::string_view View(std::string_view key) const;
    // Every value of the name, in the order they were added.
    std::vector<std::string> Values(std::string_view key) const;
    // How many values the name has.
    size_t Count(std::string_view key) const;
    bool Has(std::string_view key) const;
    void Set(std::string_view key, std::string_view value);
    void Add(std::string_view key, std::string_view value);
    void Del(std::string_view key);

    // Appends the fields as a head carries them ("Key: value\r\n"), ordered by key (bytes
    // ascending) and the values of a key in the order added. An empty key or one with a
    // space, a control byte or a colon is left out, and CR and LF in a value are sent as
    // spaces, so that no value can start a field of its own.
    void Write(std::string& out) const;
    bool Empty() const { return fields_.empty(); }
    // About what the fields hold in memory, their index included.
    int64_t Bytes() const;

private:
    // The fields of one name: the first and last, and each one's next in `next_`.
    struct Chain {
        uint32_t first;
        uint32_t last;
        uint32_t count;
    };
    static constexpr uint32_t kEnd = UINT32_MAX;
    // Fields walked rather than looked up in the index.
    static constexpr size_t kIndexFrom = 32;

    const Field* find(std::string_view key) const;
    // The chain of the name, or null; only while indexed.
    const Chain* chain(std::string_view key) const;
    void index(uint32_t at);
    // After fields were removed: the index made again where it is still needed.
    void reindex();

    std::vector<Field> fields_;
    // Keyed by the stored form of the name (canonical where it is all token bytes).
    std::unordered_map<std::string, Chain> index_;
    std::vector<uint32_t> next_;  // per field, while indexed
};

// "OK", "Not Found", ...; "" for a code without a text.
std::string_view StatusText(int code);

// Whether a response with this status may carry a body (not 1xx, 204 or 304).
bool BodyAllowedForStatus(int code);

}  // namespace vq::http
