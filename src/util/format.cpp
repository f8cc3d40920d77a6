/*
 * Turns stored values into text for pages and response headers, and checks names, image references
 * and page numbers. Timestamps are read by small layout parsers that move a Scanner along the
 * text, collect numbers in a Fields and hand both to finish, which checks the ranges and yields
 * UTC seconds. parseISO tries the layouts in turn, and FormatDate and FormatDateTime break its
 * result down with toCivil before printing. Download names are walked by code point, cleaned and
 * percent-encoded for the header. No call leaves state behind for the next, since the patterns and
 * name tables at file level are constant.
 */
#include "util/format.hpp"

#include <re2/re2.h>
#include <unicode/utf8.h>

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/text.hpp"

namespace vq::util {
namespace {

const RE2 usernamePattern("^[a-zA-Z0-9_-]+$");
// One leading character plus at most 127 more caps a tag at 128 characters; a dot or hyphen cannot
// come first.
const RE2 imageTagPattern("^[a-zA-Z0-9_][a-zA-Z0-9._-]{0,127}$");
// Separators must stand singly between runs of lowercase letters or digits, so "my-app" matches
// while "my--app", "-app" and "App" do not.
const RE2 imagePathPattern("^[a-z0-9]+(?:[._-][a-z0-9]+)*$");

// A cursor over the text being parsed; each step consumes what it matched or fails.
struct Scanner {
    std::string_view s;

    bool Literal(std::string_view lit) {
        if (!s.starts_with(lit)) return false;
        s.remove_prefix(lit.size());
        return true;
    }

    // Reads between minCount and maxCount digits. With too few, neither the cursor nor out
    // changes. Digits past maxCount stay in the text for the next step to reject, and the callers'
    // limit of four keeps v far inside an int.
    bool Digits(size_t minCount, size_t maxCount, int& out) {
        size_t n = 0;
        int v = 0;
        while (n < maxCount && n < s.size() && s[n] >= '0' && s[n] <= '9') {
            v = v * 10 + (s[n] - '0');
            ++n;
        }
        if (n < minCount) return false;
        s.remove_prefix(n);
        out = v;
        return true;
    }

    // A fraction of a second may follow the seconds in every layout.
    void Fraction(int32_t& nanos) {
        // A separator without a digit after it is left in place, so the caller's next literal or
        // the end check in finish fails on it.
        if (s.size() < 2 || (s[0] != '.' && s[0] != ',') || s[1] < '0' || s[1] > '9') return;
        s.remove_prefix(1);
        // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. After
        // nine digits scale is 0: further digits are consumed but add nothing, which keeps nanos
        // below one second.
        int32_t scale = 100000000;
        while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
            nanos += (s[0] - '0') * scale;
            scale /= 10;
            s.remove_prefix(1);
        }
    }

    // One of `names`, compared without letter case; returns its index.
    template <size_t N>
    bool Name(const std::array<std::string_view, N>& names, int& index) {
        for (size_t i = 0; i < N; ++i) {
            // Only a prefix is compared, so "Monday" matches "Mon" and leaves "day" for the next
            // literal to refuse.
            if (s.size() >= names[i].size() && EqualFoldASCII(s.substr(0, names[i].size()), names[i])) {
                s.remove_prefix(names[i].size());
                index = static_cast<int>(i);
                return true;
            }
        }
        return false;
    }

    // "+hhmm" or, with a colon, "+hh:mm"; the offset east of UTC in seconds.
    bool Offset(bool colon, int& seconds) {
        // A failure further down leaves the sign and perhaps the hours consumed, so callers must
        // give up on the text rather than try another reading from the same cursor.
        if (s.empty() || (s[0] != '+' && s[0] != '-')) return false;
        int sign = s[0] == '-' ? -1 : 1;
        s.remove_prefix(1);
        int hh, mm;
        if (!Digits(2, 2, hh)) return false;
        if (colon && !Literal(":")) return false;
        if (!Digits(2, 2, mm)) return false;
        if (hh > 24 || mm > 59) return false;
        // The sign covers hours and minutes together: "-0330" gives -(10800 + 1800) = -12600.
        seconds = sign * (hh * 3600 + mm * 60);
        return true;
    }
};

constexpr std::array<std::string_view, 7> kWeekdays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; finish checks that before calling.
int daysIn(int month, int year) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeap(year) ? 29 : days[month - 1];
}

// Days from 1970-01-01 to the given civil date.
int64_t daysFromCivil(int64_t y, int m, int d) {
    // January and February count as part of the previous year, which puts the leap day at the end
    // of the counted year, where it cannot shift the other months.
    y -= m <= 2;
    // Division truncates toward zero, so negative years are lowered first to round down. January
    // of year 0 becomes y = -1, era -1 and yoe 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years or 146097 days, and 719468 is the day count from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 itself, era is 4, yoe 369, doy 306 and doe 135080, so 584388 +
    // 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

// The zero defaults matter: a layout without an offset is thereby read as UTC, and one without a
// fraction has no nanoseconds.
struct Fields {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    int32_t nanos = 0;
    int offset = 0;
};

bool date(Scanner& sc, Fields& f) {
    return sc.Digits(4, 4, f.year) && sc.Literal("-") && sc.Digits(2, 2, f.month) && sc.Literal("-") &&
           sc.Digits(2, 2, f.day);
}

bool clock(Scanner& sc, Fields& f) {
    if (!(sc.Digits(2, 2, f.hour) && sc.Literal(":") && sc.Digits(2, 2, f.minute) && sc.Literal(":") &&
          sc.Digits(2, 2, f.second))) {
        return false;
    }
    sc.Fraction(f.nanos);
    return true;
}

std::optional<Time> finish(const Scanner& sc, const Fields& f) {
    // Text left over after a layout means the layout did not fit, which is how parseSQLite turns
    // down a timestamp followed by an offset.
    if (!sc.s.empty()) return std::nullopt;
    // The order counts: the month range has to hold before daysIn uses it as an index.
    if (f.month < 1 || f.month > 12 || f.day < 1 || f.day > daysIn(f.month, f.year)) return std::nullopt;
    if (f.hour > 23 || f.minute > 59 || f.second > 59) return std::nullopt;
    int64_t unix = daysFromCivil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
    // The offset is east of UTC, so it is subtracted: 14:07:09 +0200 becomes 12:07:09 UTC.
    return Time{unix - f.offset, f.nanos};
}

std::optional<Time> parseGitDate(std::string_view text) {
    Scanner sc{text};
    Fields f;
    if (!date(sc, f) || !sc.Literal(" ") || !clock(sc, f) || !sc.Literal(" ") || !sc.Offset(false, f.offset)) {
        return std::nullopt;
    }
    return finish(sc, f);
}

std::optional<Time> parseMailDate(std::string_view text) {
    Scanner sc{text};
    Fields f;
    int weekday, month;
    // The day may have one or two digits. The weekday has to be a known name, but its index is not
    // used afterwards.
    if (!sc.Name(kWeekdays, weekday) || !sc.Literal(", ") || !sc.Digits(1, 2, f.day) || !sc.Literal(" ") ||
        !sc.Name(kMonths, month) || !sc.Literal(" ") || !sc.Digits(4, 4, f.year) || !sc.Literal(" ") ||
        !clock(sc, f) || !sc.Literal(" ") || !sc.Offset(false, f.offset)) {
        return std::nullopt;
    }
    f.month = month + 1;
    return finish(sc, f);
}

std::optional<Time> parseSQLite(std::string_view text) {
    Scanner sc{text};
    Fields f;
    if (!date(sc, f) || !sc.Literal(" ") || !clock(sc, f)) return std::nullopt;
    return finish(sc, f);
}

struct Civil {
    int64_t year;
    int month, day, hour, minute, second;
};

Civil toCivil(int64_t unix) {
    int64_t days = unix / 86400;
    int64_t secs = unix % 86400;
    // Division truncates toward zero, so times before 1970 need a step back to the previous day:
    // -1 becomes day -1 and second 86399, that is 1969-12-31 23:59:59.
    if (secs < 0) {
        secs += 86400;
        --days;
    }
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t doe = days - era * 146097;
    // Leap days are taken out before dividing by 365, so the last day of an era stays in its year:
    // 146096 - 100 + 4 - 1 = 145999, which gives 399 and not 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March as 0, so 0 to 9 are March to December and 10 and 11 are January
    // and February. The latter two get the year raised by one below, undoing the shift in
    // daysFromCivil.
    const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2), m, d, static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
            static_cast<int>(secs % 60)};
}

// Walks UTF-8 text by code point; each byte of an invalid sequence reads as U+FFFD.
template <class F>
void forEachRune(std::string_view text, F f) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    const auto len = static_cast<int32_t>(text.size());
    int32_t i = 0;
    while (i < len) {
        int32_t start = i;
        UChar32 c;
        U8_NEXT(bytes, i, len, c);
        if (c < 0) {
            // U8_NEXT may step over several bytes of a bad sequence; going back to just past its
            // first byte rescans the rest, so a valid character there is not lost.
            i = start + 1;
            c = 0xFFFD;
        }
        f(static_cast<char32_t>(c));
    }
}

void appendRune(std::string& out, char32_t c) {
    uint8_t buf[4];
    int32_t n = 0;
    // This macro does no checking: c must be a valid code point, which forEachRune and the '_'
    // substitute provide, and four bytes are the most it writes.
    U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

std::optional<Time> parseRFC3339(std::string_view text) {
    Scanner sc{text};
    Fields f;
    if (!date(sc, f) || !sc.Literal("T") || !clock(sc, f)) return std::nullopt;
    if (!sc.Literal("Z") && !sc.Offset(true, f.offset)) return std::nullopt;
    return finish(sc, f);
}

std::optional<Time> parseISO(std::string_view text) {
    // The layouts exclude each other, so the order does not change the result: "2024-03-05
    // 14:07:09" fails RFC 3339 at "T", the git form at the missing offset and the mail form at the
    // weekday, then parses as SQLite.
    for (auto parse : {parseRFC3339, parseGitDate, parseMailDate, parseSQLite}) {
        if (auto t = parse(text)) return t;
    }
    return std::nullopt;
}

std::string FormatDate(std::string_view text) {
    auto t = parseISO(text);
    if (!t) return std::string(text);
    Civil c = toCivil(t->Unix);
    return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string FormatDateTime(std::string_view text) {
    auto t = parseISO(text);
    if (!t) return std::string(text);
    Civil c = toCivil(t->Unix);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

// Control characters, line breaks among them, and DEL would break up a header line.
bool unsafeHeaderChar(char32_t c) { return c < 32 || c == 127; }

std::string escapeRFC5987(std::string_view text) {
    std::string out;
    // Works on bytes, not characters, so "é" in UTF-8 becomes "%C3%A9". The unsigned type keeps
    // high bytes from turning negative and formatting as more than two digits.
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += "%20";
        } else if (c == '!' || c == '(' || c == ')' || c == '*') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string ContentDisposition(std::string_view type, std::string_view name) {
    // Only the part after the last slash of either kind is kept.
    auto cut = name.find_last_of("/\\");
    if (cut != std::string_view::npos) name.remove_prefix(cut + 1);
    std::string plain, extended;
    forEachRune(name, [&](char32_t c) {
        // Quote and backslash would end or escape the quoted string, so only the plain form
        // replaces them; the extended form encodes them. The name a"b.txt gives a_b.txt and
        // a%22b.txt.
        appendRune(plain, unsafeHeaderChar(c) || c == '"' || c == '\\' ? U'_' : c);
        appendRune(extended, unsafeHeaderChar(c) ? U'_' : c);
    });
    if (plain.empty()) plain = "file";
    return fmt::format("{}; filename=\"{}\"; filename*=UTF-8''{}", type, plain, escapeRFC5987(extended));
}

std::string FormatBytes(int64_t n) {
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1024 * 1024) return fmt::format("{:.1f} KB", static_cast<double>(n) / 1024);
    // MB is the largest unit, so 5 GiB reads "5120.0 MB".
    return fmt::format("{:.1f} MB", static_cast<double>(n) / (1024 * 1024));
}

std::string LabelTextColor(std::string_view color) {
    if (color.starts_with('#')) color.remove_prefix(1);
    if (color.empty()) return "#ffffff";
    uint64_t v = 0;
    for (char c : color) {
        int digit;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        else return "#ffffff";
        v = v * 16 + static_cast<uint64_t>(digit);
        // Checking after each digit keeps v under 33 bits, so the multiplication cannot overflow
        // however long the input is.
        if (v > 0xffffffffu) return "#ffffff";
    }
    // The relative luminance of the fill picks the text of higher contrast, so that every fill
    // reads at 4.58:1 or more; a weighted sum of the raw channels put white on pure red at 4:1.
    const auto linear = [](uint64_t channel) {
        const double c = static_cast<double>(channel & 0xff) / 255;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double luminance =
        0.2126 * linear(v >> 16) + 0.7152 * linear(v >> 8) + 0.0722 * linear(v);
    // Black's ratio (L + 0.05) / 0.05 against white's 1.05 / (L + 0.05).
    return (luminance + 0.05) * (luminance + 0.05) >= 1.05 * 0.05 ? "#000000" : "#ffffff";
}

bool ValidUsername(std::string_view name) { return RE2::FullMatch(name, usernamePattern); }
bool ValidImageTag(std::string_view tag) { return RE2::FullMatch(tag, imageTagPattern); }

// An empty path is valid, but an empty part is not, so "/app", "app/" and "a//b" fail. The three
// refused words also name endpoints in the container registry API.
bool ValidImagePath(std::string_view path) {
    if (path.empty()) return true;
    size_t start = 0;
    while (true) {
        size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (!RE2::FullMatch(part, imagePathPattern) || part == "blobs" || part == "manifests" || part == "tags") {
            return false;
        }
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

std::string DisplayName(const config::Config& cfg, std::string_view username) {
    if (username.empty()) return "[Deleted user]";
    if (username == "admin") return cfg.OwnerDisplayName;
    return std::string(username);
}

int64_t ParsePage(std::string_view value) {
    auto page = ParseInt64(value);
    return page && *page >= 1 ? *page : 1;
}

// The size must be above zero, as it is the divisor. With 45 items, size 20 and page 9, pages is
// 64 / 20 = 3, the page drops to 3 and the offset is 40. With no items the result is page 1 of 1
// at offset 0.
PageInfo Paginate(int64_t total, int64_t page, int64_t size) {
    int64_t pages = (total + size - 1) / size;
    if (pages < 1) pages = 1;
    if (page < 1) page = 1;
    if (page > pages) page = pages;
    return {page, pages, (page - 1) * size};
}

}  // namespace vq::util
