// The git command-line client as tests run it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace vq::testing {

using GitEnv = std::map<std::string, std::optional<std::string>>;

// git with no user or system configuration, no prompts and Ada <ada@example.org> as author and
// committer; `env` adds to or replaces those variables.
ProcessResult Git(const std::vector<std::string>& args, const std::string& dir = "",
                  const GitEnv& env = {}, const std::string& input = "",
                  std::chrono::seconds timeout = std::chrono::seconds(120));

// Git's output without its final line feeds; fails the test when git fails.
std::string MustGit(const std::vector<std::string>& args, const std::string& dir = "",
                    const GitEnv& env = {}, const std::string& input = "");

// Writes `files` (path relative to the work tree: content) into `work` and commits them all.
void CommitFiles(const std::string& work, const std::map<std::string, std::string>& files,
                 const std::string& message);

// A commit in the repository `gitDir` whose tree holds only the file `path`; its id. No ref
// moves.
std::string CommitOneFile(const std::string& gitDir, const std::string& path,
                          const std::string& content, const std::string& message);

// Makes the bare repository `bare` with one commit on main holding the file `name` of `bytes`
// bytes that do not compress, the same for the same `seed`, written by fast-import.
void MakeRepoOfOneRandomFile(const std::string& bare, const std::string& name, size_t bytes,
                             uint64_t seed);

// Git and MustGit with more variables of their own, for tests whose commits need another
// identity or a fixed date; a call's own `env` still comes last.
class GitWith {
public:
    explicit GitWith(GitEnv env) : env_(std::move(env)) {}
    ProcessResult Run(const std::vector<std::string>& args, const std::string& dir = "",
                      const GitEnv& env = {}) const;
    std::string Must(const std::vector<std::string>& args, const std::string& dir = "",
                     const GitEnv& env = {}) const;

private:
    GitEnv with(const GitEnv& env) const;

    GitEnv env_;
};

// `payload` as one pkt-line: four hex digits of length, then the payload.
std::string PktLine(std::string_view payload);
// A fetch request of protocol `version` (0 or 2) wanting `want`, with `haves` made-up "have"
// lines, gzip-compressed as it is made: fifty bytes a line inflate from well under one.
std::string HaveBomb(int version, const std::string& want, size_t haves);
// What a git server advertises on `fd`, read up to and with its closing flush packet; nothing
// when the stream ends first.
std::optional<std::string> ReadAdvertisement(int fd);

// The data lines of a binary hunk for `bytes` (already deflated), as git writes them: up to 52
// bytes a line, a length letter ('A' for 1 to 'z' for 52), then base 85, then a line feed.
std::string BinaryHunkLines(std::string_view bytes);

// A mailed patch of one new file, big.txt, whose lines repeat `fill`: over a megabyte, so an
// upload of it is held in a temporary file, not in memory.
std::string BigPatch(char fill);

}  // namespace vq::testing
