// Pure display and validation helpers shared by the pages and handlers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace vq::util {

struct Time {
    int64_t Unix = 0;   // seconds since the epoch, UTC
    int32_t Nanos = 0;  // 0 to 999,999,999
};

// Reads the stored and git timestamp forms (RFC 3339; "2006-01-02 15:04:05 -0700"; the
// e-mail form "Mon, 2 Jan 2006 15:04:05 -0700"; SQLite's "2006-01-02 15:04:05" as UTC).
std::optional<Time> parseISO(std::string_view text);
// RFC 3339 alone, with optional fractional seconds.
std::optional<Time> parseRFC3339(std::string_view text);
// "2024-03-05" in UTC; unparsable text comes back unchanged.
std::string FormatDate(std::string_view text);
// "2024-03-05 14:07:09 UTC"; unparsable text comes back unchanged.
std::string FormatDateTime(std::string_view text);

// The Content-Disposition value of a download named `name`, with a quoted plain name and an
// RFC 5987 extended name.
std::string ContentDisposition(std::string_view type, std::string_view name);
std::string escapeRFC5987(std::string_view text);
bool unsafeHeaderChar(char32_t c);

std::string FormatBytes(int64_t n);
// Black or white text, whichever reads better on the label colour.
std::string LabelTextColor(std::string_view color);

bool ValidUsername(std::string_view name);
bool ValidImageTag(std::string_view tag);
bool ValidImagePath(std::string_view path);

// "[Deleted user]" for a gone author, the owner's display name for "admin".
std::string DisplayName(const config::Config& cfg, std::string_view username);

// The page number of the `page` query value; anything unusable is page 1.
int64_t ParsePage(std::string_view value);

struct PageInfo {
    int64_t Page;
    int64_t Pages;
    int64_t Offset;
};
// The page to show (clamped to 1..pages), the number of pages (at least 1) and the offset.
PageInfo Paginate(int64_t total, int64_t page, int64_t size);

}  // namespace vq::util
