// Multipart bodies read part by part as the bytes arrive, and the media-type parameter
// syntax they are announced with.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "http/header.hpp"

namespace vq::http {

// "multipart: message too large": form values, part headers or the part count past bounds.
extern const vq::Error ErrMessageTooLarge;

struct MediaType {
    std::string type;                           // lower case: "multipart/form-data"
    std::map<std::string, std::string> params;  // names in lower case
};
// "text/html; charset=utf-8" and "form-data; name=\"a\"" alike.
Result<MediaType> ParseMediaType(std::string_view text);

class MultipartReader {
public:
    using ReadFunc = std::function<Result<size_t>(char*, size_t)>;
    MultipartReader(ReadFunc read, std::string boundary);
    ~MultipartReader();
    MultipartReader(const MultipartReader&) = delete;
    MultipartReader& operator=(const MultipartReader&) = delete;

    // The next part's header, skipping what is left of the current one; nullopt after the
    // closing boundary.
    Result<std::optional<Header>> NextPart();
    // Reads the current part's content; 0 at its end.
    Result<size_t> ReadPart(char* buffer, size_t size);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The form field name of a part ("" when its disposition is not form-data) and the base
// name of its file ("" for a plain value).
std::string PartFormName(const Header& partHeader);
std::string PartFileName(const Header& partHeader);

}  // namespace vq::http
