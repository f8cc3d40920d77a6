// Reading the mail header of a patch in format-patch's mailbox form. Pure functions on text,
// kept apart from the runner so they can be fuzzed on their own.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace vq::gitcmd {

// What a patch says about itself; a field is empty when the patch lacks it.
struct PatchMeta {
    std::string Subject;  // unfolded, without a leading "[PATCH...]" tag, encoded words decoded
    std::string Body;     // the message lines up to the first "---", no trailing blank lines
    std::string AuthorName;
    std::string AuthorEmail;
    std::string Date;  // as written
};

PatchMeta ExtractPatchMeta(std::string_view patch);
// The subject, then a blank line and the body when there is one.
std::string PatchCommitMessage(std::string_view patch);

// The subject without a leading tag that begins with "[PATCH".
std::string stripPatchTag(std::string_view subject);
// The display name (encoded words decoded) and the address between angle brackets.
std::pair<std::string, std::string> parseFrom(std::string_view value);
// RFC 2047 encoded words in UTF-8, ISO-8859-1 or US-ASCII decoded; a value that holds a word
// in any other character set is returned as it stands.
std::string decodeWords(std::string_view value);

}  // namespace vq::gitcmd
