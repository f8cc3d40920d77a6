/*
 * Writes a ref's release archives as zip, tar.gz and tar.zst files. Git writes the first two
 * straight to disk; for the third, its plain tar is read from a pipe, compressed in this process
 * and written out. Archive resolves the ref to a commit once and hands that commit to every build,
 * so the formats agree even if the ref moves meanwhile. If a format fails, the files of the
 * earlier ones are removed with it.
 */
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <cerrno>
#include <memory>

#include "base/crashpoint.hpp"
#include "base/fs.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"
#include "proc/process.hpp"

namespace vq::gitcmd {

namespace {

struct ZstdContextDeleter {
    void operator()(ZSTD_CCtx* c) const { ZSTD_freeCCtx(c); }
};

Error ZstdError(size_t code) {
    return Errorf("zstd: {}", ZSTD_getErrorName(code));
}

// Streams everything `source` gives through one Zstandard frame into `sink`.
Result<void> CompressStream(proc::File& source, proc::File& sink, ZSTD_CCtx* encoder,
                            Error* closeError) {
    std::string in(ZSTD_CStreamInSize(), '\0');
    std::string out(ZSTD_CStreamOutSize(), '\0');
    for (;;) {
        size_t got = TRY(source.Read(in.data(), in.size()));
        // A read of zero bytes is the end of the input and turns this pass into the one that
        // closes the frame, so an empty source still gives a complete, empty frame.
        ZSTD_EndDirective mode = got == 0 ? ZSTD_e_end : ZSTD_e_continue;
        ZSTD_inBuffer input{in.data(), got, 0};
        bool finished = false;
        while (!finished) {
            ZSTD_outBuffer output{out.data(), out.size(), 0};
            size_t left = ZSTD_compressStream2(encoder, &output, &input, mode);
            if (ZSTD_isError(left)) {
                // Errors while closing the frame go out through closeError with a successful
                // result: the source is already read to its end, so the caller need not kill the
                // process that feeds it.
                if (mode == ZSTD_e_end) {
                    *closeError = ZstdError(left);
                    return {};
                }
                return Fail(ZstdError(left));
            }
            auto written = sink.WriteAll(std::string_view(out.data(), output.pos));
            if (!written) {
                if (mode == ZSTD_e_end) {
                    *closeError = written.error();
                    return {};
                }
                return written;
            }
            // While data flows, a pass ends once the encoder has taken all input, though it may
            // still hold some back. When closing, it ends only when zero bytes are left to flush,
            // which may take several rounds of the output buffer.
            finished = mode == ZSTD_e_end ? left == 0 : input.pos == input.size;
        }
        if (mode == ZSTD_e_end) return {};
    }
}

}  // namespace

Result<void> Git::archiveZstd(const Context& ctx, const std::string& path, const std::string& ref,
                              const std::string& output) const {
    int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return Fail(PathError("open", output, errno));
    proc::File file(fd);
    proc::Command command{
        "git", {"-C", path, "archive", "--format=tar", "--end-of-options", ref}, env_, {}};
    auto started = proc::Process::Start(ctx, command,
                                        {.output = proc::Stdio::Pipe, .endWithThread = true});
    Error failure;
    if (!started) {
        failure = started.error();
    } else {
        std::unique_ptr<ZSTD_CCtx, ZstdContextDeleter> encoder(ZSTD_createCCtx());
        if (!encoder) {
            // Git is already running here, so it is stopped and waited for before the error is
            // returned.
            started->Kill();
            (void)started->Wait();
            failure = Error("zstd: cannot make an encoder");
        } else {
            ZSTD_CCtx_setParameter(encoder.get(), ZSTD_c_checksumFlag, 1);
            Error closeError;
            auto copied = CompressStream(started->Stdout(), file, encoder.get(), &closeError);
            // Git must not stay blocked on a pipe nobody reads any more.
            if (!copied) started->Kill();
            auto exited = started->Wait();
            // The copy error comes first: git was killed because of it, so its exit status would
            // only hide the cause.
            if (!copied) {
                failure = copied.error();
            } else if (closeError) {
                failure = closeError;
            } else if (!exited) {
                failure = exited.error();
            }
        }
    }
    file.Close();
    if (!failure) return {};
    unlink(output.c_str());
    return Fail(Wrap(failure, "archive tar.zst"));
}

Result<void> Git::Archive(const Context& ctx, const std::string& repo, const std::string& ref,
                          const std::string& stem, const std::string& dir) {
    auto path = TRY(repoDir(repo));
    if (!ValidRef(ref)) return Fail(QuotedError(ref, ErrInvalidRef));
    const auto slot = TRY(archiveSlots_.Enter(ctx));

    // The files keep the short name; git archives the commit the ref names.
    const std::string name = ref.starts_with(BranchPrefix) ? StripPrefix(ref, BranchPrefix)
                                                           : StripPrefix(ref, TagPrefix);
    const std::string commit = TRY(ResolveCommit(ctx, repo, ref));
    // With stem "app" and short name "release/1", the base ends in "app-release/1": the folder
    // "app-release" is made and the files in it are "1.zip", "1.tar.gz" and "1.tar.zst".
    std::string base = JoinPath({dir, stem + "-" + name});
    // A ref with slashes ("release/1") names files inside a folder of the release directory;
    // ValidRef keeps that folder inside it.
    TRY(MkdirAll(base.substr(0, base.rfind('/')), 0755));
    std::vector<std::string> written;
    // A failed or cancelled build leaves none of its files behind, so a half-written archive
    // can never be served as a download.
    auto removeWritten = [&] {
        for (const auto& file : written) unlink(file.c_str());
    };
    for (std::string_view format : {"zip", "tar.gz"}) {
        std::string file = base + "." + std::string(format);
        // Listed before git runs, so that a file left partly written by a failing run is removed
        // too.
        written.push_back(file);
        auto output = run(ctx, {"-C", path, "archive", "--format=" + std::string(format),
                                "--output=" + file, "--end-of-options", commit});
        if (output.err) {
            removeWritten();
            return Fail(Wrap(output.err, "archive " + std::string(format)));
        }
        CrashPoint("archive-part");
    }
    // Not added to the list, since archiveZstd unlinks its own output when it fails.
    auto zstd = archiveZstd(ctx, path, commit, base + ".tar.zst");
    if (!zstd) {
        removeWritten();
        return zstd;
    }
    return {};
}

}  // namespace vq::gitcmd
