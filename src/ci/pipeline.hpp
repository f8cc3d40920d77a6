// The pipeline file `.vellumquire-ci.toml`: its model, decoding with the alternative written
// forms some keys accept, the structural checks made while parsing and the checks made
// before a run uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vq::ci {

// A single text or an array of texts.
using StringList = std::vector<std::string>;

struct Cache {
    std::string Path;
    int64_t MaxSize = 0;  // bytes; 0: uncapped
};

struct Copy {
    std::string Image;
    std::string From;
    std::string To;
};

struct PushSpec {
    bool All = false;
    std::vector<std::string> Patterns;
};

struct On {
    PushSpec Push;
    bool Tag = false;
    bool Manual = false;  // decoded; manual runs are always possible
};

struct VariableDef {
    std::string Default;
    std::string Description;
};

struct BuildImage {
    std::string Context;
    std::string File;
    std::string Target;
    std::map<std::string, std::string> Args;
    std::vector<std::string> Secrets;
    std::string Image;
    std::vector<std::string> Tags;
};

struct Step {
    std::string Name;
    std::string RunSh;
    std::string RunIf;
    bool Always = false;
    bool WarnOnFail = false;
    bool Clear = false;
    int64_t Timeout = 0;
    std::optional<ci::BuildImage> BuildImage;
    StringList PublishFile;
    StringList PublishTar;
    StringList PublishGzip;
    StringList PublishZip;
    StringList PublishZstd;
};

struct Config {
    std::string Image;
    std::string WorkDir;
    std::string CloneProjectTo;
    std::vector<std::string> Shell;
    std::string ShellSetup;
    int64_t Timeout = 0;
    double CPULimit = 0;
    std::string MemoryLimit;
    std::vector<ci::Cache> Cache;
    std::vector<ci::Copy> Copy;
    ci::On On;
    std::map<std::string, VariableDef> Variables;
    std::vector<Step> Steps;
    // The names of Variables in the order the file gives them.
    std::vector<std::string> VariableOrder;
};

// Bounds on the file's text, checked before the decoder sees it: its recursion follows the
// nesting of tables, arrays and inline tables, and its tree grows with the text. Real files
// are a few kilobytes and nest five levels at most.
inline constexpr size_t maxPipelineBytes = 256 * 1024;
inline constexpr size_t maxPipelineNesting = 64;
// "the file is larger than 262144 bytes"
extern const Error ErrPipelineTooLarge;
// Every step of a file is a row and a log of up to 2 MiB in each of its runs; real files
// have a few dozen at most.
inline constexpr size_t maxPipelineSteps = 256;
// The engine counts CPUs in a signed 64-bit number of nano-CPUs.
inline constexpr double maxCPULimit = 9223372036;

// Decodes the file and checks its structure. The error is the decoder's own (malformed TOML,
// a value of the wrong type), a bound's, a decoding hook's or a structural message.
Result<Config> ParseCiConfig(std::string_view text);

// The first problem that keeps the file from being run, or the empty text.
std::string ValidateCiConfig(const Config& cfg);
std::string validateBuildImage(const Config& cfg, const BuildImage& build);

// The bytes of a size text such as "2g", "1.5 M" or "512"; 0 when the text is not a size.
int64_t parseMemoryBytes(std::string_view text);
// The engine's count of nano-CPUs for a `cpu_limit`: 0 (no limit) for 0 or less, at least 1
// for any other.
int64_t nanoCPUs(double cpuLimit);
// 512B, 1.0K, 1.5G: one decimal above bytes.
std::string formatBytes(int64_t n);

bool shouldTriggerPush(const Config& cfg, std::string_view branch);

// The manual-run form's values ("var_" + name) that differ from their variable's default.
std::map<std::string, std::string> VariableOverrides(
    const Config& cfg, const std::map<std::string, std::vector<std::string>>& form);

}  // namespace vq::ci
