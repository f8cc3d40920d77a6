// What the issue and patch handlers share: reading item numbers and label ids, grouping
// reactions for the pages, and the reaction toggle's answers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/issues.hpp"
#include "db/repos.hpp"
#include "http/handler.hpp"
#include "web/views/items.hpp"

namespace vq::web {

// The route parameter's leading digits; 0 (no item) when it does not begin with a digit.
int64_t paramNumber(const http::Request& r, std::string_view name);
inline int64_t issueNumber(const http::Request& r) {
    return paramNumber(r, "number");
}

// Label ids from the repeated values of one field, each split at commas; parts without a
// leading digit are dropped, duplicates and order kept.
std::vector<int64_t> parseLabelIDs(const std::vector<std::string>& values);

// The ids a list may filter by: the distinct selected ids that name labels of the repository.
// None when ids were selected but none is a label here, so the list matches nothing.
std::optional<std::vector<int64_t>> labelFilterIDs(const std::vector<int64_t>& selected,
                                                   const std::vector<db::Label>& repoLabels);

// Whether the text is one of the reaction emoji, byte for byte.
bool allowedReaction(std::string_view emoji);

// The reactions of one target (`commentID` none: the item itself) in the order each emoji
// first appears; `viewerID` 0 is an anonymous viewer.
std::vector<views::ReactionCount> groupReactions(const std::vector<db::Reaction>& reactions,
                                                 std::optional<int64_t> commentID,
                                                 int64_t viewerID);

// Runs the toggle with the posted `comment_id` (none when empty) and answers its failures:
// 404 for a comment id that is not a number or not the item's, 500 otherwise.
bool toggleReaction(http::ResponseWriter& w, http::Request& r,
                    const std::function<Result<void>(std::optional<int64_t>)>& toggle);

}  // namespace vq::web
