/*
 * Names a content type in two separate ways: from the leading bytes of the data, or from a file
 * name's extension. The byte path runs tests in order and takes the first that fits: HTML tags, a
 * signature table, an MP4 check, a second table, then a scan for control bytes that decides
 * between plain text and the octet-stream fallback. Leading whitespace is skipped for the HTML,
 * XML and text tests, while the others match from byte zero. The extension path asks a fixed map
 * first, then one loaded once from the system's mime.types files.
 */
#include "http/sniff.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "base/text.hpp"

namespace vq::http {
namespace {

using namespace std::string_view_literals;

bool IsWhitespace(unsigned char c) {
    return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' ';
}

// Gives an empty view for no match, which the caller tests for. The tag must be passed in upper
// case, since only its capital letters are compared without regard to case.
std::string_view HTML(std::string_view data, std::string_view tag) {
    // The extra byte is the one after the tag, read below, so data that ends right at the tag does
    // not match.
    if (data.size() < tag.size() + 1) return {};
    for (size_t i = 0; i < tag.size(); ++i) {
        auto b = static_cast<unsigned char>(tag[i]);
        auto d = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 folds a lower-case letter: 'h' is 0x68 and becomes 0x48, 'H'. Other
        // tag bytes, such as the 1 of H1, must match exactly.
        if (b >= 'A' && b <= 'Z') d &= 0xDF;
        if (b != d) return {};
    }
    // Requiring a terminator keeps a short tag from matching a longer one: B fails on BODY because
    // the next byte is O. The order of the tag list therefore does not matter.
    char next = data[tag.size()];
    if (next != ' ' && next != '>') return {};
    return "text/html; charset=utf-8";
}

// The mask must be at least as long as the pattern, since only the data's length is checked. A
// 0x00 mask byte accepts any data byte, but the pattern must hold 0x00 there too, because the
// masked value is zero.
bool Masked(std::string_view data, std::string_view mask, std::string_view pattern) {
    if (data.size() < pattern.size()) return false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if ((data[i] & mask[i]) != pattern[i]) return false;
    }
    return true;
}

// The mask is read for the two Mask kinds only; Exact rows leave it empty. The views own nothing,
// so they must point at lasting storage, as the string literals in the tables do.
struct Signature {
    enum Kind { Exact, Mask, MaskSkipWS } kind;
    std::string_view pattern;
    std::string_view mask;
    std::string_view type;
};

// The sv suffix keeps embedded NUL bytes: as a plain C string, the icon pattern would end at its
// first byte and, being empty, match everything. A literal is split where a hex digit follows an
// escape, as in the AIFF row, or the A would be read as part of the \x00 before it.
const Signature kSignatures[] = {
    {Signature::MaskSkipWS, "<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml; charset=utf-8"},
    {Signature::Exact, "%PDF-"sv, {}, "application/pdf"},
    {Signature::Exact, "%!PS-Adobe-"sv, {}, "application/postscript"},
    {Signature::Mask, "\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {Signature::Mask, "\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {Signature::Mask, "\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {Signature::Exact, "\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {Signature::Exact, "\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {Signature::Exact, "BM"sv, {}, "image/bmp"},
    {Signature::Exact, "GIF87a"sv, {}, "image/gif"},
    {Signature::Exact, "GIF89a"sv, {}, "image/gif"},
    {Signature::Mask, "RIFF\x00\x00\x00\x00WEBPVP"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {Signature::Exact, "\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {Signature::Exact, "\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    {Signature::Mask, ".snd"sv, "\xFF\xFF\xFF\xFF"sv, "audio/basic"},
    {Signature::Mask,
     "FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {Signature::Mask, "ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {Signature::Mask, "OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {Signature::Mask, "MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {Signature::Mask,
     "RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {Signature::Mask, "RIFF\x00\x00\x00\x00WAVE"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

// Tried only once IsMP4 has failed. The fontobject row fixes nothing but the letters LP at its end
// and accepts any bytes before them, so it could claim an MP4 file if it ran earlier.
const Signature kLateSignatures[] = {
    {Signature::Exact, "\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    {Signature::Mask,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {Signature::Exact, "\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {Signature::Exact, "OTTO"sv, {}, "font/otf"},
    {Signature::Exact, "ttcf"sv, {}, "font/collection"},
    {Signature::Exact, "wOFF"sv, {}, "font/woff"},
    {Signature::Exact, "wOF2"sv, {}, "font/woff2"},
    {Signature::Exact, "\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {Signature::Exact, "PK\x03\x04"sv, {}, "application/zip"},
    {Signature::Exact, "Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {Signature::Exact, "Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {Signature::Exact, "\x00\x61\x73\x6D"sv, {}, "application/wasm"},
};

std::string_view MatchSignature(const Signature& sig, std::string_view data,
                                std::string_view fromFirst) {
    switch (sig.kind) {
        case Signature::Exact:
            return data.starts_with(sig.pattern) ? sig.type : std::string_view();
        case Signature::Mask:
            return Masked(data, sig.mask, sig.pattern) ? sig.type : std::string_view();
        // The one kind that ignores leading whitespace; the other two need their bytes at the very
        // start of the data.
        case Signature::MaskSkipWS:
            return Masked(fromFirst, sig.mask, sig.pattern) ? sig.type : std::string_view();
    }
    return {};
}

// Looks for a brand starting with "mp4" in a leading ftyp box. The whole box must lie within the
// data given, which DetectContentType has already cut to kSniffLength.
bool IsMP4(std::string_view data) {
    if (data.size() < 12) return false;
    auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    // The size is big-endian: 00 00 00 18 gives 24. The bytes are widened to unsigned first, so
    // the shift by 24 cannot overflow a signed int.
    uint32_t boxSize = b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // For a 24-byte box this reads the brands at 8, 16 and 20. The checks above keep each read in
    // range, and a size of 8 or less, zero included, leaves nothing to read and yields false.
    for (size_t start = 8; start < boxSize; start += 4) {
        if (start == 12) continue;  // the major brand's version
        if (data.substr(start, 3) == "mp4") return true;
    }
    return false;
}

// Tab, line feed, form feed, carriage return and escape (0x1B) are allowed. Bytes from 0x80 up
// pass as well, so UTF-8 text counts as text, and so does empty data.
bool IsText(std::string_view data) {
    for (unsigned char c : data) {
        if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
            return false;
    }
    return true;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
    // Cut before whitespace is skipped, so leading blanks use up part of the window.
    if (data.size() > kSniffLength) data = data.substr(0, kSniffLength);
    size_t first = 0;
    while (first < data.size() && IsWhitespace(static_cast<unsigned char>(data[first]))) ++first;
    auto fromFirst = data.substr(first);
    static constexpr std::string_view tags[] = {"<!DOCTYPE HTML",
                                                "<HTML",
                                                "<HEAD",
                                                "<SCRIPT",
                                                "<IFRAME",
                                                "<H1",
                                                "<DIV",
                                                "<FONT",
                                                "<TABLE",
                                                "<A",
                                                "<STYLE",
                                                "<TITLE",
                                                "<B",
                                                "<BODY",
                                                "<BR",
                                                "<P",
                                                "<!--"};
    for (auto tag : tags) {
        if (auto type = HTML(fromFirst, tag); !type.empty()) return std::string(type);
    }
    for (const auto& sig : kSignatures) {
        if (auto type = MatchSignature(sig, data, fromFirst); !type.empty())
            return std::string(type);
    }
    if (IsMP4(data)) return "video/mp4";
    for (const auto& sig : kLateSignatures) {
        if (auto type = MatchSignature(sig, data, fromFirst); !type.empty())
            return std::string(type);
    }
    // For empty or all-blank data fromFirst is empty, so the result is plain text, not
    // octet-stream.
    if (IsText(fromFirst)) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

namespace {

// The types every installation agrees on; the system's table fills in the rest.
const std::map<std::string, std::string, std::less<>>& BuiltinTypes() {
    // Keys carry the dot and must be lower case, because TypeByExtension lowers its argument
    // before the lookup.
    static const std::map<std::string, std::string, std::less<>> types = {
        {".avif", "image/avif"},
        {".css", "text/css; charset=utf-8"},
        {".gif", "image/gif"},
        {".htm", "text/html; charset=utf-8"},
        {".html", "text/html; charset=utf-8"},
        {".jpeg", "image/jpeg"},
        {".jpg", "image/jpeg"},
        {".js", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".pdf", "application/pdf"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".wasm", "application/wasm"},
        {".webp", "image/webp"},
        {".xml", "text/xml; charset=utf-8"},
    };
    return types;
}

// A line such as "text/x-c c h" maps both .c and .h to "text/x-c; charset=utf-8". Where an
// extension is listed twice, the earlier line or file wins, since try_emplace leaves an existing
// entry alone.
std::map<std::string, std::string, std::less<>> LoadSystemTypes() {
    std::map<std::string, std::string, std::less<>> types;
    for (const char* file :
         {"/etc/mime.types", "/etc/apache2/mime.types", "/etc/httpd/conf/mime.types"}) {
        // A file that cannot be opened fails the first getline and so adds nothing.
        std::ifstream in(file);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream fields(line);
            std::string type, ext;
            if (!(fields >> type)) continue;
            if (type.starts_with("text/") && type.find("charset") == std::string::npos) {
                type += "; charset=utf-8";
            }
            while (fields >> ext) types.try_emplace("." + ToLowerASCII(ext), type);
        }
    }
    return types;
}

}  // namespace

// The extension must include its dot, as the keys of both maps do. Built-in entries win over the
// system's.
std::string TypeByExtension(std::string_view extension) {
    if (extension.empty()) return "";
    auto lower = ToLowerASCII(extension);
    const auto& builtin = BuiltinTypes();
    if (auto it = builtin.find(lower); it != builtin.end()) return it->second;
    // Loaded on the first extension the built-in map lacks, and kept from then on, so later edits
    // to those files go unseen while the process runs.
    static const auto system = LoadSystemTypes();
    if (auto it = system.find(lower); it != system.end()) return it->second;
    return "";
}

}  // namespace vq::http
