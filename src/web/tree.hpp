// The raw download's pure parts: content types, document types, byte ranges and names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::proc {
class Process;
}

namespace vq::web {

// The first bytes of a blob that sniffing and the binary test look at.
inline constexpr size_t blobHeadBytes = 8000;

// The type a raw download is served with: the sniffed type when it is specific, else the
// type of the name's extension, else plain text unless the head holds a NUL byte.
std::string sniffContentType(std::string_view name, std::string_view head);
// Whether browsers would run the type as a document (HTML, XML, SVG).
bool isDocumentType(std::string_view contentType);

// One byte range of a file; a range that is not usable means the whole file with 200.
struct ByteRange {
    int64_t start = 0;
    int64_t count = 0;
    bool usable = false;
};
// A single "bytes=" range of a file of `size` bytes; anything else is not usable (never 416).
ByteRange parseRange(std::string_view header, int64_t size);

// The last element of the path once trailing slashes are dropped: "." for an empty path, "/"
// for one of slashes only.
std::string baseName(std::string_view path);

// Up to blobHeadBytes from the start of a blob stream; fewer only when the blob is shorter. A
// git that has not given them within the read deadline is ended, and the head fails.
Result<std::string> blobHead(proc::Process& stream);

}  // namespace vq::web
