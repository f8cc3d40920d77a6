// File answers: conditional requests, byte ranges (one or several), types by extension then
// by content, and a static file server over a directory or a tree held in memory.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "http/handler.hpp"

namespace vq::http {

using ModTime = std::optional<std::chrono::system_clock::time_point>;

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(std::chrono::system_clock::time_point time);
// The three date forms HTTP allows; nullopt when none fits.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// Bytes that can be read at any offset: a file, or bytes in memory.
class Content {
public:
    virtual ~Content() = default;
    virtual int64_t Size() const = 0;
    // Reads up to `size` bytes at `offset`; 0 past the end.
    virtual Result<size_t> ReadAt(int64_t offset, char* buffer, size_t size) const = 0;
    // All the bytes, when they are in memory already.
    virtual std::optional<std::string_view> Bytes() const { return std::nullopt; }
};

class StringContent : public Content {
public:
    // The bytes must outlive the content.
    explicit StringContent(std::string_view data) : data_(data) {}
    int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
    Result<size_t> ReadAt(int64_t offset, char* buffer, size_t size) const override;
    std::optional<std::string_view> Bytes() const override { return data_; }

private:
    std::string_view data_;
};

class FileContent : public Content {
public:
    static Result<std::unique_ptr<FileContent>> Open(const std::string& path);
    ~FileContent() override;
    int64_t Size() const override { return size_; }
    Result<size_t> ReadAt(int64_t offset, char* buffer, size_t size) const override;
    ModTime ModifiedAt() const { return modified_; }

private:
    FileContent(int fd, std::string path, int64_t size, ModTime modified)
        : fd_(fd), path_(std::move(path)), size_(size), modified_(modified) {}
    int fd_;
    std::string path_;
    int64_t size_;
    ModTime modified_;
};

// Answers with the content: conditional headers (If-Match, If-Unmodified-Since,
// If-None-Match against the answer's ETag, If-Modified-Since), Range with If-Range (206, and
// multipart/byteranges for several ranges, 416 past the end), Content-Type from the name's
// extension or the first bytes unless set, and Last-Modified when the time is known.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, ModTime modified,
                  const Content& content);

// Copies the rest of an open file into the body. A failure only cuts the body short: the
// status is already on its way.
void WriteFileBody(ResponseWriter& w, int fd);

struct FileInfo {
    std::string name;
    bool directory = false;
    int64_t size = 0;
    ModTime modified;
};

extern const vq::Error ErrNotExist;    // "file does not exist"
extern const vq::Error ErrPermission;  // "permission denied"

// A tree of files addressed by clean absolute paths ("/assets/app.js").
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual Result<FileInfo> Stat(const std::string& path) const = 0;
    virtual Result<std::vector<FileInfo>> ReadDir(const std::string& path) const = 0;
    virtual Result<std::unique_ptr<Content>> Open(const std::string& path) const = 0;
};

// Files held in memory (embedded assets); directories are implied by the paths. No times.
class MemoryFS : public FileSystem {
public:
    // Paths to contents that outlive the tree ("/assets/app.js" -> bytes).
    explicit MemoryFS(std::map<std::string, std::string_view> files);
    Result<FileInfo> Stat(const std::string& path) const override;
    Result<std::vector<FileInfo>> ReadDir(const std::string& path) const override;
    Result<std::unique_ptr<Content>> Open(const std::string& path) const override;

private:
    std::map<std::string, std::string_view> files_;
};

// Files under a directory of the disk.
class DirFS : public FileSystem {
public:
    explicit DirFS(std::string root) : root_(std::move(root)) {}
    Result<FileInfo> Stat(const std::string& path) const override;
    Result<std::vector<FileInfo>> ReadDir(const std::string& path) const override;
    Result<std::unique_ptr<Content>> Open(const std::string& path) const override;

private:
    std::string root_;
};

// Serves the tree at the request's path: the path is cleaned; a directory without its
// trailing slash is redirected (301) to it, a path ending in "/index.html" to its directory;
// a directory answers its index.html or a list of its entries; a missing file answers 404
// "404 page not found".
Handler FileServer(std::shared_ptr<const FileSystem> fs);

}  // namespace vq::http
