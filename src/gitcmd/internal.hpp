// Helpers shared by the git runner's source files.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "gitcmd/git.hpp"

namespace vq::gitcmd {

// "%q: %w": the offending value quoted, then the error value.
inline Error QuotedError(std::string_view value, const Error& err) {
    return Error::Wrapped(fmt::format("{}: {}", Quote(value), err.Message()), err);
}

// The name with `prefix` taken off its front, when it begins with it.
inline std::string StripPrefix(std::string name, std::string_view prefix) {
    if (name.starts_with(prefix)) name.erase(0, prefix.size());
    return name;
}

// The run's error, as a result.
inline Result<void> Check(const Output& output) {
    if (output.err) return Fail(output.err);
    return {};
}

using vq::TrimSpace;
// `s` split at runs of ASCII white space, with no empty pieces.
std::vector<std::string> Fields(std::string_view s);
// `s` split at every `separator`, empty pieces kept.
std::vector<std::string> Split(std::string_view s, char separator);

}  // namespace vq::gitcmd
