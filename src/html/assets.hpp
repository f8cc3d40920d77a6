// The static files served under /assets/ (the tree web/static/assets), compiled into the
// binary so the server needs nothing beside its executable.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "html/embed.hpp"

namespace vq::assets {

using File = embed::File;

// Every file, sorted by path ("css/main.css", "favicon.svg", ...).
std::span<const File> All();

// The file at `path`, relative to the tree's root; one leading "/" is allowed. The path is
// matched as given: callers clean it first.
std::optional<File> Find(std::string_view path);

// The names in the directory `path` ("" or "/" for the root), sorted, sub-directories with a
// trailing "/"; nullopt when no file lies under `path`.
std::optional<std::vector<std::string>> ListDir(std::string_view path);

}  // namespace vq::assets
