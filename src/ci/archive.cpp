/*
 * Writes small ustar archives, extracts the first file of a tar stream, and repacks a tar stream
 * as plain tar, gzip, zstd or zip. Data is pulled from a Source in pieces and pushed to a Sink, so
 * an artifact need not fit in memory. Where libarchive does the work, callbacks link it to those
 * streams and keep a stream's own error in a state object, from which it is returned in place of
 * libarchive's text. These state objects must outlive the archive handles that point to them.
 */
#include "ci/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/text.hpp"

namespace vq::ci {

const Error errArtifactTooLarge("artifact exceeds CI_MAX_ARTIFACT_BYTES");

// ---- ustar writer ----

namespace {

constexpr size_t block = 512;

// The value must fit in width-1 octal digits. With width 8, 0755 becomes "0000755" and a NUL.
void octal(char* field, size_t width, uint64_t value) {
    // width-1 digits and a NUL, zero-padded.
    auto digits = fmt::format("{:0{}o}", value, width - 1);
    std::memcpy(field, digits.data(), width - 1);
    field[width - 1] = '\0';
}

}  // namespace

// Writes one 512-byte header; the caller must follow it with exactly `size` bytes of content and
// the padding.
Result<void> UstarWriter::header(std::string_view name, uint32_t mode, int64_t size, char type) {
    char h[block] = {};
    std::string_view prefix;
    if (name.size() > 100) {
        // Split at a slash so that the prefix fits 155 bytes and the rest 100.
        size_t cut = std::string_view::npos;
        // The first slash that leaves at most 100 bytes wins, and the slash itself is stored in
        // neither field. In a 120-byte name with slashes at 10 and 30, the first would leave 109
        // bytes, so the cut is at 30 and leaves 89. Starting at 1 keeps the prefix from being
        // empty, and a trailing slash never serves as the cut.
        for (size_t i = 1; i < name.size() && i <= 155; ++i) {
            if (name[i] == '/' && name.size() - i - 1 <= 100 && name.size() - i - 1 > 0) {
                cut = i;
                break;
            }
        }
        if (cut == std::string_view::npos) return Fail("tar: name too long: {}", name);
        prefix = name.substr(0, cut);
        name = name.substr(cut + 1);
    }
    // A name of exactly 100 bytes fills its field without a NUL, which ustar allows; a shorter one
    // ends at the zeros already in `h`.
    std::memcpy(h, name.data(), name.size());
    octal(h + 100, 8, mode);
    octal(h + 108, 8, 0);
    octal(h + 116, 8, 0);
    octal(h + 124, 12, static_cast<uint64_t>(size));
    octal(h + 136, 12, 0);
    // The checksum is defined over the header with its own field blank, so the blanks must be in
    // place before the sum is taken.
    std::memset(h + 148, ' ', 8);
    h[156] = type;
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    // std::copy, not memcpy: an empty prefix has no data pointer, which memcpy may not take.
    std::copy(prefix.begin(), prefix.end(), h + 345);
    unsigned sum = 0;
    // The bytes are added as unsigned; a signed char would make the sum wrong for names with bytes
    // above 127.
    for (unsigned char c : h) sum += c;
    // Six digits always suffice: 512 bytes of 255 add up to 130560, which is 377000 in octal.
    auto check = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, check.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    return out_.Write(std::string_view(h, block));
}

Result<void> UstarWriter::Directory(std::string_view name, uint32_t mode) {
    return header(name, mode, 0, '5');
}

Result<void> UstarWriter::File(std::string_view name, uint32_t mode, std::string_view content) {
    TRY(header(name, mode, static_cast<int64_t>(content.size()), '0'));
    TRY(out_.Write(content));
    // Content is filled up to whole blocks: 700 bytes leave 188 in the last one, so 324 zeros
    // follow. The outer modulo turns 512 into 0 when the content already ends on a block boundary.
    size_t pad = (block - content.size() % block) % block;
    if (pad > 0) TRY(out_.Write(std::string(pad, '\0')));
    return {};
}

// Two zero blocks mark the end of a tar archive. Nothing may be added after this, and the sink
// itself stays open.
Result<void> UstarWriter::Close() {
    return out_.Write(std::string(2 * block, '\0'));
}

// Builds an archive that holds a directory and its parents, outermost first, so that each exists
// before what lies in it: "/a/b" gives "a/" and "a/b/". For "/" or an empty path only the end
// marker is written.
std::string mkdirTar(std::string_view path) {
    std::string clean = CleanPath(path);
    std::string_view rest = clean;
    if (HasPrefix(rest, "/")) rest.remove_prefix(1);
    StringSink out;
    UstarWriter w(out);
    if (!rest.empty() && rest != ".") {
        for (size_t i = 0; i <= rest.size(); ++i) {
            if (i == rest.size() || rest[i] == '/') {
                // A memory sink never fails; a part too long for ustar is left out.
                (void)w.Directory(std::string(rest.substr(0, i)) + "/", 0755);
            }
        }
    }
    (void)w.Close();
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // archive would be copied.
    return std::move(out.data);
}

// ---- files ----

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

Result<void> FileSink::Open(const std::string& path) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail(PathError("open", path, errno));
    path_ = path;
    return {};
}

Result<void> FileSink::Write(std::string_view data) {
    // The system may take only part of the data, so the rest is offered again until none is left;
    // a call interrupted by a signal is repeated.
    while (!data.empty()) {
        ssize_t n = ::write(fd_, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return Fail(PathError("write", path_, errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

Result<void> FileSink::Close() {
    if (fd_ < 0) return {};
    int fd = fd_;
    // Cleared before the close, even if that fails, so the destructor cannot close the same number
    // again after another open has reused it.
    fd_ = -1;
    if (::close(fd) != 0) return Fail(PathError("close", path_, errno));
    return {};
}

Result<void> limitedWriter::Write(std::string_view data) {
    // A piece that does not fit is refused whole, and `left` stays as it was; a piece of exactly
    // `left` bytes still passes.
    if (left < static_cast<int64_t>(data.size())) return Fail(errArtifactTooLarge);
    TRY(w_.Write(data));
    left -= static_cast<int64_t>(data.size());
    return {};
}

// ---- reading tar streams with libarchive ----

namespace {

// What readCallback needs between calls. The buffer lives here because libarchive goes on reading
// from it after the callback has returned.
struct ReadState {
    explicit ReadState(Source* s) : source(s) {}
    Source* source;
    std::vector<char> buffer = std::vector<char>(65536);
    Error err;  // the stream's own failure, returned as it is
};

la_ssize_t readCallback(struct archive* a, void* data, const void** out) {
    auto* st = static_cast<ReadState*>(data);
    auto n = st->source->Read(st->buffer.data(), st->buffer.size());
    if (!n) {
        st->err = n.error();
        archive_set_error(a, EIO, "%s", n.error().Message().c_str());
        return -1;
    }
    *out = st->buffer.data();
    // A count of zero tells libarchive that the stream has ended.
    return static_cast<la_ssize_t>(*n);
}

using ArchivePtr = std::unique_ptr<struct archive, int (*)(struct archive*)>;

Result<ArchivePtr> openTarReader(ReadState& st) {
    ArchivePtr a(archive_read_new(), archive_read_free);
    // No decompression filter is enabled, so the stream must be plain tar.
    archive_read_support_format_tar(a.get());
    archive_read_support_format_gnutar(a.get());
    if (archive_read_open(a.get(), &st, nullptr, readCallback, nullptr) != ARCHIVE_OK) {
        if (st.err) return Fail(st.err);
        return Fail("tar: {}", archive_error_string(a.get()));
    }
    return a;
}

// Prefers the source's own error, since libarchive's text would only repeat its message and lose
// its type.
Error readError(struct archive* a, const ReadState& st) {
    if (st.err) return st.err;
    const char* text = archive_error_string(a);
    return Errorf("tar: {}", text ? text : "unreadable archive");
}

}  // namespace

// Returns the number of bytes written. Directories, links and other entries before the first
// regular file are passed over, and whatever follows that file is not extracted.
Result<int64_t> writeFirstTarFile(Source& tar, const std::string& dest, int64_t limit) {
    ReadState st(&tar);
    auto a = TRY(openTarReader(st));
    struct archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(a.get(), &entry);
        if (r == ARCHIVE_EOF) return Fail("archive holds no regular file");
        // Warnings are let through, as the entry is still usable; only graver results end the
        // search.
        if (r < ARCHIVE_WARN) return Fail(readError(a.get(), st));
        if (archive_entry_filetype(entry) == AE_IFREG) break;
    }
    int64_t size = archive_entry_size(entry);
    // Checked before `dest` is opened, so a refusal leaves a file already there untouched.
    if (size > limit) {
        return Fail("{} is {} bytes, over the {} byte limit", archive_entry_pathname(entry), size,
                    limit);
    }
    FileSink file;
    TRY(file.Open(dest));
    int64_t copied = 0;
    Error failure;
    char buffer[65536];
    while (copied < limit) {
        // No read asks for more than the limit still allows: with a limit of 100000, a full first
        // read of 65536 leaves at most 34464 for the next.
        auto want = static_cast<size_t>(std::min<int64_t>(sizeof buffer, limit - copied));
        la_ssize_t n = archive_read_data(a.get(), buffer, want);
        if (n < 0) {
            failure = readError(a.get(), st);
            break;
        }
        if (n == 0) break;
        if (auto w = file.Write(std::string_view(buffer, static_cast<size_t>(n))); !w) {
            failure = w.error();
            break;
        }
        copied += n;
    }
    // The file is closed before a possible unlink, and an error from closing counts only if
    // nothing failed earlier. Either way the partial file is removed.
    auto closed = file.Close();
    if (!failure && !closed) failure = closed.error();
    if (failure) {
        ::unlink(dest.c_str());
        return Fail(failure);
    }
    return copied;
}

// `read` is declared before `archive` so that it is destroyed after it: the open archive holds a
// pointer to `read`. Keeping both on the heap gives that pointer a fixed address.
struct TarEntryReader::State {
    explicit State(Source& tar) : read(&tar) {}
    ReadState read;
    ArchivePtr archive{nullptr, archive_read_free};
    struct archive_entry* entry = nullptr;
};

// Only the address of `tar` is kept, so the source must outlive the reader.
TarEntryReader::TarEntryReader(Source& tar) : st_(std::make_unique<State>(tar)) {}
TarEntryReader::~TarEntryReader() = default;

// Must come before the other calls, and moves to the first entry, the only one this reader gives
// access to. The entry belongs to the archive and is not freed separately.
Result<void> TarEntryReader::Open() {
    st_->archive = TRY(openTarReader(st_->read));
    int r = archive_read_next_header(st_->archive.get(), &st_->entry);
    if (r == ARCHIVE_EOF) return Fail("tar: the archive is empty");
    if (r < ARCHIVE_WARN) {
        // libarchive may set the pointer even when it fails; once cleared, IsRegular is false,
        // Size is 0 and Read refuses.
        st_->entry = nullptr;
        return Fail(readError(st_->archive.get(), st_->read));
    }
    return {};
}

bool TarEntryReader::IsRegular() const {
    return st_->entry && archive_entry_filetype(st_->entry) == AE_IFREG;
}

int64_t TarEntryReader::Size() const {
    return st_->entry ? archive_entry_size(st_->entry) : 0;
}

// Gives the next bytes of the entry, possibly fewer than asked for; 0 means its end.
Result<size_t> TarEntryReader::Read(char* buffer, size_t size) {
    if (!st_->entry) return Fail("tar: no entry to read");
    la_ssize_t n = archive_read_data(st_->archive.get(), buffer, size);
    if (n < 0) return Fail(readError(st_->archive.get(), st_->read));
    return static_cast<size_t>(n);
}

// ---- artifact formats ----

namespace {

struct WriteState {
    explicit WriteState(Sink* s) : sink(s) {}
    Sink* sink;
    Error err;
};

la_ssize_t writeCallback(struct archive* a, void* data, const void* buffer, size_t length) {
    auto* st = static_cast<WriteState*>(data);
    if (auto w = st->sink->Write(std::string_view(static_cast<const char*>(buffer), length)); !w) {
        st->err = w.error();
        archive_set_error(a, EIO, "%s", w.error().Message().c_str());
        return -1;
    }
    // The sink takes all of a piece or fails, so the full length is reported; a smaller number
    // would make libarchive send the rest again.
    return static_cast<la_ssize_t>(length);
}

Result<void> gzipStream(Source& in, Sink& out) {
    z_stream z{};
    // 15 is the largest window, 32 KiB, and adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return Fail("gzip: cannot start the compressor");
    }
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&z, deflateEnd);
    std::vector<char> input(65536), output(65536);
    bool end = false;
    while (!end) {
        size_t n = TRY(in.Read(input.data(), input.size()));
        // An empty read marks the end, and one more round without input then finishes the stream.
        // Thus even an empty source yields a complete gzip file.
        end = n == 0;
        z.next_in = reinterpret_cast<Bytef*>(input.data());
        z.avail_in = static_cast<uInt>(n);
        do {
            z.next_out = reinterpret_cast<Bytef*>(output.data());
            z.avail_out = static_cast<uInt>(output.size());
            int r = deflate(&z, end ? Z_FINISH : Z_NO_FLUSH);
            // Other results are no failure here: when the last output filled the buffer exactly,
            // the next call may have nothing to do and return Z_BUF_ERROR.
            if (r == Z_STREAM_ERROR) return Fail("gzip: compression failed");
            size_t produced = output.size() - z.avail_out;
            if (produced > 0) TRY(out.Write(std::string_view(output.data(), produced)));
        } while (z.avail_out == 0);
    }
    return {};
}

Result<void> zstdStream(Source& in, Sink& out) {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx*)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!cctx) return Fail("zstd: cannot start the compressor");
    std::vector<char> input(ZSTD_CStreamInSize()), output(ZSTD_CStreamOutSize());
    bool end = false;
    while (!end) {
        size_t n = TRY(in.Read(input.data(), input.size()));
        end = n == 0;
        ZSTD_inBuffer ib{input.data(), n, 0};
        auto mode = end ? ZSTD_e_end : ZSTD_e_continue;
        bool finished = false;
        while (!finished) {
            ZSTD_outBuffer ob{output.data(), output.size(), 0};
            size_t left = ZSTD_compressStream2(cctx.get(), &ob, &ib, mode);
            if (ZSTD_isError(left)) return Fail("zstd: {}", ZSTD_getErrorName(left));
            if (ob.pos > 0) TRY(out.Write(std::string_view(output.data(), ob.pos)));
            // Before the end, a round is done when its input is consumed, though zstd may still
            // hold data back. At the end, only 0 says that the frame is complete and flushed.
            finished = end ? left == 0 : ib.pos == ib.size;
        }
    }
    return {};
}

}  // namespace

// Converts entry by entry without a temporary file. Only regular files and directories are carried
// over; links, devices and the like are left out. On failure, part of the zip may already be in
// `out`.
Result<void> tarToZip(Source& tar, Sink& out) {
    ReadState rs(&tar);
    auto reader = TRY(openTarReader(rs));
    // Declared before the writer because freeing an unfinished writer may still call writeCallback
    // with this state.
    WriteState ws(&out);
    ArchivePtr writer(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(writer.get());
    archive_write_set_format_option(writer.get(), "zip", "compression", "deflate");
    // Without this, libarchive would fill the last block with zeros up to its full block size.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open(writer.get(), &ws, nullptr, writeCallback, nullptr) != ARCHIVE_OK) {
        return Fail("zip: {}", archive_error_string(writer.get()));
    }
    auto writeFailure = [&]() -> Error {
        if (ws.err) return ws.err;
        return Errorf("zip: {}", archive_error_string(writer.get()));
    };
    std::unique_ptr<archive_entry, void (*)(archive_entry*)> zipEntry(archive_entry_new(),
                                                                      archive_entry_free);
    std::vector<char> buffer(65536);
    struct archive_entry* entry = nullptr;
    while (true) {
        int r = archive_read_next_header(reader.get(), &entry);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return Fail(readError(reader.get(), rs));
        auto type = archive_entry_filetype(entry);
        if (type != AE_IFREG && type != AE_IFDIR) continue;
        std::string name = archive_entry_pathname(entry);
        // One entry object serves the whole archive, so it is emptied to keep fields of the
        // previous entry from carrying over.
        archive_entry_clear(zipEntry.get());
        archive_entry_set_mtime(zipEntry.get(), archive_entry_mtime(entry), 0);
        archive_entry_set_perm(zipEntry.get(), archive_entry_perm(entry));
        if (type == AE_IFDIR) {
            // Zip tells a directory by the slash at the end of its name.
            if (!HasSuffix(name, "/")) name += "/";
            archive_entry_set_pathname(zipEntry.get(), name.c_str());
            archive_entry_set_filetype(zipEntry.get(), AE_IFDIR);
            archive_entry_set_size(zipEntry.get(), 0);
            if (archive_write_header(writer.get(), zipEntry.get()) < ARCHIVE_WARN) {
                return Fail(writeFailure());
            }
            continue;
        }
        archive_entry_set_pathname(zipEntry.get(), name.c_str());
        archive_entry_set_filetype(zipEntry.get(), AE_IFREG);
        archive_entry_set_size(zipEntry.get(), archive_entry_size(entry));
        if (archive_write_header(writer.get(), zipEntry.get()) < ARCHIVE_WARN) {
            return Fail(writeFailure());
        }
        while (true) {
            la_ssize_t n = archive_read_data(reader.get(), buffer.data(), buffer.size());
            if (n < 0) return Fail(readError(reader.get(), rs));
            if (n == 0) break;
            if (archive_write_data(writer.get(), buffer.data(), static_cast<size_t>(n)) < 0) {
                return Fail(writeFailure());
            }
        }
    }
    // Closing writes the central directory, without which a zip cannot be read normally; an
    // explicit close is also what lets its failure be reported.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) return Fail(writeFailure());
    return {};
}

// The extension is compared exactly, with its leading dot and in lower case. An unknown one fails
// before anything is read or written.
Result<void> writeArchive(std::string_view extension, Source& tar, Sink& out) {
    if (extension == ".tar") {
        TRY(CopyStream(tar, out));
        return {};
    }
    if (extension == ".tar.gz") return gzipStream(tar, out);
    if (extension == ".tar.zst") return zstdStream(tar, out);
    if (extension == ".zip") return tarToZip(tar, out);
    return Fail("unknown archive format {}", Quote(extension));
}

}  // namespace vq::ci
