// The environment of a run's commands and the masking of secret values in their logs.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ci/pipeline.hpp"

namespace vq::ci {

struct runRow;

struct secret {
    std::string name;
    std::string value;
};

struct RunEnv {
    std::vector<std::string> env;           // name=value, one per name
    std::vector<std::string> secretValues;  // in load order
};

RunEnv buildEnvVars(int64_t runID, std::string_view repoName, std::string_view serverURL,
                    std::string_view registryHost, const Config& pipeline,
                    const std::map<std::string, std::string>& overrides, const runRow& run,
                    const std::vector<secret>& secrets);

// The environment as a map, without any name a secret bears.
std::map<std::string, std::string> buildVars(const std::vector<std::string>& env,
                                             const std::vector<secret>& secrets);

// Every occurrence of a secret value, longest values first, becomes "[MASKED]". Values that
// are empty or only white space are left alone: they would mask the log's own blanks.
std::string maskSecrets(std::string_view text, const std::vector<std::string>& values);
// maskSecrets, keeping the truncation marker last; a partial (still growing) or truncated log
// also loses a trailing beginning of a secret value.
std::string maskLog(std::string_view text, const std::vector<std::string>& values, bool partial);

}  // namespace vq::ci
