// Tar streams the engine exchanges: a small ustar writer for directory entries, the first
// file of an archive, and the artifact formats written from a tar stream.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "ci/stream.hpp"

namespace vq::ci {

// Writes ustar entries with fixed metadata: owner 0, times 0, so the same entries always
// give the same bytes.
class UstarWriter {
public:
    explicit UstarWriter(Sink& out) : out_(out) {}
    // `name` ending in "/" for a directory.
    Result<void> Directory(std::string_view name, uint32_t mode);
    Result<void> File(std::string_view name, uint32_t mode, std::string_view content);
    // The two zero blocks that end an archive.
    Result<void> Close();

private:
    Result<void> header(std::string_view name, uint32_t mode, int64_t size, char type);
    Sink& out_;
};

// A tar stream with one directory entry (mode 0755) for every leading part of `path`.
std::string mkdirTar(std::string_view path);

// Writes the first regular file of the archive to `dest`; one declared larger than `limit`
// is refused before anything is written.
Result<int64_t> writeFirstTarFile(Source& tar, const std::string& dest, int64_t limit);

// The first entry of a tar stream, its content read as a stream in turn.
class TarEntryReader : public Source {
public:
    explicit TarEntryReader(Source& tar);
    ~TarEntryReader() override;
    // Reads the first entry's header.
    Result<void> Open();
    bool IsRegular() const;
    int64_t Size() const;
    Result<size_t> Read(char* buffer, size_t size) override;

private:
    struct State;
    std::unique_ptr<State> st_;
};

// "artifact exceeds CI_MAX_ARTIFACT_BYTES"
extern const Error errArtifactTooLarge;

// Refuses a write that would pass the byte budget.
class limitedWriter : public Sink {
public:
    limitedWriter(Sink& w, int64_t left) : w_(w), left(left) {}
    Result<void> Write(std::string_view data) override;

private:
    Sink& w_;

public:
    int64_t left;
};

// The tar stream as ".tar", ".tar.gz", ".tar.zst" or ".zip".
Result<void> writeArchive(std::string_view extension, Source& tar, Sink& out);
Result<void> tarToZip(Source& tar, Sink& out);

// A file opened for writing as a sink.
class FileSink : public Sink {
public:
    ~FileSink() override;
    Result<void> Open(const std::string& path);
    Result<void> Write(std::string_view data) override;
    Result<void> Close();

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace vq::ci
