// The git command-line client as tests run it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"

namespace vq::testing {

// git with no user or system configuration, no prompts and Ada <ada@example.org> as author and
// committer; `env` adds to or replaces those variables.
ProcessResult Git(const std::vector<std::string>& args, const std::string& dir = "",
                  const std::map<std::string, std::optional<std::string>>& env = {},
                  const std::string& input = "");

// Git's output without its final line feeds; fails the test when git fails.
std::string MustGit(const std::vector<std::string>& args, const std::string& dir = "",
                    const std::map<std::string, std::optional<std::string>>& env = {});

// `payload` as one pkt-line: four hex digits of length, then the payload.
std::string PktLine(std::string_view payload);

}  // namespace vq::testing
