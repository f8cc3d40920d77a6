#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "base/error.hpp"

namespace vq {

// Creates `path` and every missing parent with `mode` (before the umask); an existing
// directory is fine, an existing file of another kind is an error.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// The process's file creation mask, read without changing it (umask would, for a moment, for
// every thread): what a file created with mode 0666 leaves out.
mode_t CreationMask();

// The full path of `program` found on PATH, or nullopt.
std::optional<std::string> LookPath(std::string_view program);

}  // namespace vq
