// Runs a program for a test and collects what it wrote.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vq::testing {

struct ProcessResult {
    int status = -1;  // exit status, or 128 + signal
    std::string out;
    std::string err;
};

struct ProcessOptions {
    // Variables set (or, with nullopt, removed) on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string dir;    // working directory; empty: the test's
    std::string input;  // standard input
    // After this times the wait factor the program is killed, and its errors say so.
    std::chrono::seconds timeout{60};
};

// The test's own environment with `overrides` applied (nullopt removes a variable), as
// "NAME=value" entries.
std::vector<std::string> Environment(
    const std::map<std::string, std::optional<std::string>>& overrides);

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A directory under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& Path() const { return path_; }
    std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view data);

// Whether the file, from byte `from` on, comes to hold `needle` before `timeout` times the
// wait factor: for work a
// server finishes after its answer, which a test sees only in a log.
bool AwaitText(const std::string& path, size_t from, std::string_view needle,
               std::chrono::seconds timeout = std::chrono::seconds(60));

}  // namespace vq::testing
