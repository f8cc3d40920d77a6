/*
 * Runs git as a child process for tests and builds the commits, repositories, requests and patches
 * they feed to it or to a server. Git lays a fixed configuration and identity under the caller's
 * variables; MustGit adds a status check and trims the output, which lets the repository builders
 * splice one command's object id into the next. The remaining functions work on bytes alone, but
 * for ReadAdvertisement, which blocks on a descriptor.
 */
#include "support/git.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

namespace vq::testing {

ProcessResult Git(const std::vector<std::string>& args, const std::string& dir, const GitEnv& env,
                  const std::string& input, std::chrono::seconds timeout) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessOptions options;
    options.dir = dir;
    options.env = {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                   {"GIT_CONFIG_NOSYSTEM", "1"},
                   {"GIT_TERMINAL_PROMPT", "0"},
                   {"GIT_AUTHOR_NAME", "Ada"},
                   {"GIT_AUTHOR_EMAIL", "ada@example.org"},
                   {"GIT_COMMITTER_NAME", "Ada"},
                   {"GIT_COMMITTER_EMAIL", "ada@example.org"}};
    // Applied after the defaults so that a caller's identity or date wins; GitWith relies on this
    // order.
    for (const auto& [name, value] : env) options.env[name] = value;
    options.input = input;
    options.timeout = timeout;
    return RunProcess(argv, options);
}

std::string MustGit(const std::vector<std::string>& args, const std::string& dir,
                    const GitEnv& env, const std::string& input) {
    auto r = Git(args, dir, env, input);
    // A failure is recorded but does not stop the test, so callers go on with whatever output
    // came, perhaps an empty id.
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
}

void CommitFiles(const std::string& work, const std::map<std::string, std::string>& files,
                 const std::string& message) {
    for (const auto& [path, content] : files) {
        const auto full = std::filesystem::path(work) / path;
        std::filesystem::create_directories(full.parent_path());
        WriteFile(full, content);
    }
    // Stages the whole work tree, deletions and leftovers of earlier steps included, not just
    // `files`. When nothing has changed, git commit exits non-zero and MustGit records a failure.
    MustGit({"add", "-A"}, work);
    MustGit({"commit", "-q", "-m", message}, work);
}

std::string CommitOneFile(const std::string& gitDir, const std::string& path,
                          const std::string& content, const std::string& message) {
    // Works on the object store alone, with no index or work tree: blob, then tree, then commit.
    // mktree builds one level, so `path` must be a plain name without slashes. With no -p given,
    // the commit has no parent.
    auto blob = MustGit({"-C", gitDir, "hash-object", "-w", "--stdin"}, "", {}, content);
    auto tree = MustGit({"-C", gitDir, "mktree"}, "", {}, "100644 blob " + blob + "\t" + path + "\n");
    return MustGit({"-C", gitDir, "commit-tree", tree, "-m", message});
}

void MakeRepoOfOneRandomFile(const std::string& bare, const std::string& name, size_t bytes,
                             uint64_t seed) {
    MustGit({"init", "-q", "--bare", "--initial-branch=main", bare});
    std::string blob(bytes, '\0');
    std::mt19937_64 random(seed);
    // Fills eight bytes at a time and cuts the last word to fit: for 20 bytes the third round
    // starts at 16 and copies 4.
    for (size_t at = 0; at < blob.size(); at += 8) {
        const uint64_t word = random();
        std::memcpy(blob.data() + at, &word, std::min<size_t>(8, blob.size() - at));
    }
    // "data N" counts bytes, so "data 4" covers "big" and its line feed, and the blob may hold any
    // byte, line feeds too. The fixed committer date keeps the commit id the same from run to run.
    const std::string stream =
        "commit refs/heads/main\ncommitter Ada <ada@example.org> 1700000000 +0000\ndata 4\n"
        "big\n" +
        fmt::format("M 644 inline {}\ndata {}\n", name, blob.size()) + blob + "\n";
    MustGit({"fast-import", "--quiet"}, bare, {}, stream);
}

GitEnv GitWith::with(const GitEnv& env) const {
    GitEnv all = env_;
    // Later layers win: Git's defaults, then env_, then the call's own variables.
    for (const auto& [name, value] : env) all[name] = value;
    return all;
}

ProcessResult GitWith::Run(const std::vector<std::string>& args, const std::string& dir,
                           const GitEnv& env) const {
    return Git(args, dir, with(env));
}

std::string GitWith::Must(const std::vector<std::string>& args, const std::string& dir,
                          const GitEnv& env) const {
    return MustGit(args, dir, with(env));
}

std::string PktLine(std::string_view payload) {
    // The length counts its own four digits: "done\n" is 5 bytes and becomes "0009done\n". An
    // empty payload gives "0004", which is not the flush packet "0000". The padding sets no upper
    // bound, so a payload must stay within 65531 bytes to keep four digits.
    return fmt::format("{:04x}{}", payload.size() + 4, payload);
}

std::string HaveBomb(int version, const std::string& want, size_t haves) {
    z_stream z{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own.
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 16 + MAX_WBITS, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out;
    // Compresses one piece and appends what comes out. A full buffer may mean more output is
    // waiting, so it loops until some room is left; by then the input is used up and z keeps no
    // need of `data`, which may be a temporary.
    auto feed = [&](const std::string& data, int flush) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        z.avail_in = static_cast<uInt>(data.size());
        char buffer[1 << 16];
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    };
    // Version 2 names its command and parts it from the arguments with the delimiter "0001";
    // version 0 ends its wants with a flush.
    feed(version == 2 ? PktLine("command=fetch\n") + "0001" + PktLine("want " + want + "\n")
                      : PktLine("want " + want + "\n") + "0000",
         Z_NO_FLUSH);
    std::string lines;
    for (int i = 0; i < 1000; ++i) lines += PktLine("have " + std::string(40, '1') + "\n");
    // Goes by whole thousands: 2500 haves send 2000 lines, and fewer than 1000 send none. One
    // batch is 1000 lines of 50 bytes, reused so that the inflated request is never held in
    // memory.
    for (size_t i = 0; i < haves / 1000; ++i) feed(lines, Z_NO_FLUSH);
    feed(PktLine("done\n") + (version == 2 ? "0000" : ""), Z_FINISH);
    deflateEnd(&z);
    return out;
}

std::optional<std::string> ReadAdvertisement(int fd) {
    std::string advertised;
    char buffer[4096];
    // Tests the gathered text, not the last read, so a flush packet split over two reads is still
    // seen. There is no timeout here: a server that stays silent but connected keeps the call
    // waiting.
    while (!advertised.ends_with("0000")) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        advertised.append(buffer, static_cast<size_t>(n));
    }
    return advertised;
}

std::string BinaryHunkLines(std::string_view bytes) {
    constexpr std::string_view digits =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz!#$%&()*+-;<=>?@^_`{|}~";
    std::string lines;
    for (size_t at = 0; at < bytes.size(); at += 52) {
        const std::string_view piece = bytes.substr(at, 52);
        // 26 bytes give 'Z', 27 give 'a' and 52 give 'z'.
        lines += piece.size() <= 26 ? char('A' + piece.size() - 1) : char('a' + piece.size() - 27);
        for (size_t group = 0; group < piece.size(); group += 4) {
            uint32_t value = 0;
            for (size_t k = 0; k < 4; ++k) {
                // Four bytes, highest first, make one number; a short last group is filled with
                // zeros, and the length letter tells the reader how many bytes count. Without the
                // cast, a byte above 127 could be sign-extended and spoil the bytes before it.
                value = value << 8 | (group + k < piece.size() ? uint8_t(piece[group + k]) : 0);
            }
            char five[5];
            // The remainders come out lowest digit first, so the array is filled from its end. The
            // single byte 0x01 is padded to 16777216, whose digits 0, 27, 27, 9, 1 give the line
            // "A0RR91".
            for (int k = 4; k >= 0; --k, value /= 85) five[k] = digits[value % 85];
            lines.append(five, 5);
        }
        lines += '\n';
    }
    return lines;
}

std::string BigPatch(char fill) {
    constexpr int kLines = 11000;
    std::string text =
        "From 0000000000000000000000000000000000000000 Mon Sep 17 00:00:00 2001\n"
        "From: A U Thor <author@example.com>\n"
        "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
        "Subject: [PATCH] Add big.txt\n\n---\n"
        "diff --git a/big.txt b/big.txt\nnew file mode 100644\n--- /dev/null\n+++ b/big.txt\n";
    // The count must equal the number of '+' lines below: it is how git knows the hunk has ended
    // and does not read the closing "-- " as a removed line.
    text += fmt::format("@@ -0,0 +1,{} @@\n", kLines);
    for (int i = 0; i < kLines; ++i) text += "+" + std::string(99, fill) + "\n";
    return text + "-- \n2.39.2\n\n";
}

}  // namespace vq::testing
