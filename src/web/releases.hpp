// The file handling of release creation, apart from the handlers for tests.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "db/releases.hpp"
#include "http/request.hpp"

namespace vq::web {

// The stored name of an uploaded file: its last path element with every character but ASCII
// letters, digits, ".", "_" and "-" made "_", cut to the 255 bytes a file system holds (keeping
// its extension); "_" for a name of dots only.
std::string sanitizeFilename(std::string_view name);

// Whether two non-empty file parts have the same stored name.
bool duplicateAssetName(const std::vector<http::FormFile>& files);

// Writes the non-empty parts into `dir` (made before the first) under their stored names, in
// upload order; the first error ends it, leaving what was written for the caller's clean-up.
Result<std::vector<db::NewAsset>> writeReleaseAssets(const std::string& dir,
                                                     const std::vector<http::FormFile>& files);

// Copies one part to a new file at `path`; the bytes written.
Result<int64_t> writeUpload(const std::string& path, const http::FormFile& file);

}  // namespace vq::web
