/*
 * Looks files up in the compiled-in table by exact path or by directory, where a directory exists
 * only as a prefix of file paths.
 */
#include "html/assets.hpp"

#include <algorithm>

namespace vq::embed {
extern const File assetFiles[];
extern const size_t assetFilesCount;
}  // namespace vq::embed

namespace vq::assets {

namespace {

std::string_view trimSlashes(std::string_view path) {
    while (path.starts_with('/')) path.remove_prefix(1);
    while (path.ends_with('/')) path.remove_suffix(1);
    return path;
}

}  // namespace

std::span<const File> All() {
    return {embed::assetFiles, embed::assetFilesCount};
}

std::optional<File> Find(std::string_view path) {
    if (path.starts_with('/')) path.remove_prefix(1);
    for (const File& file : All()) {
        if (file.path == path) return file;
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> ListDir(std::string_view path) {
    std::string prefix(trimSlashes(path));
    // The slash makes "css" match "css/main.css" but not "css2/a.css"; the root keeps an empty
    // prefix, which matches every file.
    if (!prefix.empty()) prefix += '/';
    std::vector<std::string> names;
    for (const File& file : All()) {
        if (!file.path.starts_with(prefix)) continue;
        std::string_view rest = file.path.substr(prefix.size());
        size_t slash = rest.find('/');
        // The cut keeps the slash, so "css/main.css" seen from the root gives "css/".
        std::string name(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
        if (names.empty() || names.back() != name) names.push_back(std::move(name));
    }
    if (names.empty()) return std::nullopt;
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::ranges::sort(names);
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

}  // namespace vq::assets
