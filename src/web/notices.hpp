// Notices a page shows in its alert box ("success", "error" or "notice" in the query of the
// redirect that follows a form post). Each carries a MAC under a key of the data directory, so
// a link made elsewhere cannot put its own sentence there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::web {

// The key's file in the data directory.
inline constexpr std::string_view kNoticeKeyFile = "notice.key";
// The query parameter holding a notice's MAC.
inline constexpr std::string_view kNoticeMACParam = "mac";

// The data directory's notice key, made (random, mode 0600) when the file is missing or is not
// a whole key.
Result<std::string> LoadNoticeKey(const std::string& dataDir);
// LoadNoticeKey at the server's start-up: without a key no notice could show, so a failure
// ends the process.
std::string MustLoadNoticeKey(const std::string& dataDir);

// 16 hexadecimal digits: the first 64 bits of HMAC-SHA256 under `key` over the parameter's
// name and text.
std::string NoticeMAC(std::string_view key, std::string_view name, std::string_view text);

// The most of a quoted input a notice repeats: a branch or tag name at its longest.
inline constexpr size_t kMaxNoticeQuoteBytes = 255;

// `"TEXT"` for a notice that names what was posted, TEXT cut to kMaxNoticeQuoteBytes (on a
// character boundary, "…" marking the cut): a notice travels in the redirect's Location, which
// clients refuse past a few kilobytes.
std::string noticeQuote(std::string_view text);

// `page` with the notice and its MAC added to its query.
std::string WithNotice(std::string_view key, std::string_view page, std::string_view name,
                       std::string_view text);

}  // namespace vq::web
