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
// The display name and the address between angle brackets, read as a mail address is: a
// quoted-string loses its quotes and backslashes, and a "<" inside one is part of the name.
// Encoded words are decoded in the name, quoted or not, as git am does.
std::pair<std::string, std::string> parseFrom(std::string_view value);
// Whether git can record the name as an author's: it refuses one made only of blanks, control
// characters and the punctuation it trims from a name's ends, and a NUL would end the name
// early on its way to git.
bool RecordableName(std::string_view name);
// RFC 2047 encoded words in UTF-8, ISO-8859-1 or US-ASCII decoded; a value that holds a word
// in any other character set is returned as it stands.
std::string decodeWords(std::string_view value);

}  // namespace vq::gitcmd
