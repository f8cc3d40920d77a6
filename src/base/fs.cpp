/*
 * Answers small file system questions for the rest of the program: the mask applied to new files,
 * making a directory with its parents, and finding a program as a shell would. Each works by plain
 * system calls; MkdirAll reports failures as path errors, LookPath just finds nothing.
 */
#include "base/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "base/text.hpp"

namespace vq {

mode_t CreationMask() {
    // The process never changes its mask, so it is read once.
    static const mode_t mask = [] {
        // The umask call can read the mask only by setting it, which would affect files other
        // threads create meanwhile.
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("Umask:")) continue;
            // The value is octal after a tab, which strtoul skips: "0022" gives 022.
            return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        }
        return static_cast<mode_t>(022);
    }();
    return mask;
}

Result<void> MkdirAll(const std::string& path, mode_t mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return Fail(PathError("mkdir", path, ENOTDIR));
    }
    auto slash = path.find_last_of('/');
    // Makes missing parents first, with the same mode. The recursion ends at a directory that
    // exists, at the root or at a relative name without a slash.
    if (slash != std::string::npos && slash > 0) {
        TRY(MkdirAll(path.substr(0, slash), mode));
    }
    if (::mkdir(path.c_str(), mode) != 0) {
        // Saved because the stat below may overwrite errno.
        int err = errno;
        // Another process may have made it in between.
        if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
        return Fail(PathError("mkdir", path, err));
    }
    return {};
}

std::optional<std::string> LookPath(std::string_view program) {
    if (program.find('/') != std::string_view::npos) {
        std::string p(program);
        return ::access(p.c_str(), X_OK) == 0 ? std::optional(p) : std::nullopt;
    }
    const char* pathEnv = std::getenv("PATH");
    std::string_view dirs = pathEnv ? pathEnv : "";
    while (true) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        // An empty entry means the current directory, so "/bin::/usr/bin" tries "./program"
        // second, and an unset PATH tries only that.
        std::string candidate = std::string(dir.empty() ? "." : dir) + "/" + std::string(program);
        struct stat st {};
        // Directories can pass the X_OK test too, so a regular file is asked for.
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string_view::npos) break;
        dirs.remove_prefix(colon + 1);
    }
    return std::nullopt;
}

}  // namespace vq
