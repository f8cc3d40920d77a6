/*
 * Moves trees of files between the host and a step's container as tar streams. A commit goes in
 * from git archive through a pipe straight into the engine's archive upload, with no temporary
 * file in between. Published paths come out into the run's artifact directory, and archives pass a
 * byte budget on their way to the disk. A database row is inserted after the file has been stored
 * whole, and paths that could not be published come back as text for the caller.
 */
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "proc/process.hpp"

namespace vq::ci {
namespace {

// A pipe's read end as a stream.
class FileSource : public Source {
public:
    explicit FileSource(proc::File& file) : file_(file) {}
    Result<size_t> Read(char* buffer, size_t size) override { return file_.Read(buffer, size); }

private:
    // Borrowed, so the pipe must outlive this source.
    proc::File& file_;
};

// A step's list is named by a pointer to member, so one loop can serve every archive format.
struct PublishArchive {
    StringList Step::*list;
    std::string_view extension;
};

// The extension does double duty: it picks the format in writeArchive and is added to the
// artifact's file name.
const PublishArchive publishArchives[] = {
    {&Step::PublishTar, ".tar"},
    {&Step::PublishGzip, ".tar.gz"},
    {&Step::PublishZstd, ".tar.zst"},
    {&Step::PublishZip, ".zip"},
};

// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Result<void> Runner::uploadCheckout(const Context& ctx, const std::string& container,
                                    const std::string& repoName, const std::string& commit,
                                    const std::string& dir) {
    // The tar is unpacked at "/", so its names must be relative: "/builds/app" becomes the prefix
    // "builds/app/".
    std::string prefix = CleanPath(dir);
    if (HasPrefix(prefix, "/")) prefix.erase(0, 1);
    prefix += "/";
    // After --end-of-options a commit text that begins with a dash is still read as a revision,
    // not as an option.
    proc::Command cmd{"git",
                      {"-C", repoPath(repoName), "archive", "--format=tar", "--prefix=" + prefix,
                       "--end-of-options", commit},
                      git_.Env(),
                      {}};
    auto git = TRY(
        proc::Process::Start(ctx, cmd, {proc::Stdio::Null, proc::Stdio::Pipe, proc::Stdio::Pipe}));
    std::string stderrText;
    // Stderr is drained on its own thread while this one feeds the engine; otherwise git could
    // block on a full stderr pipe and the tar would never end.
    auto errors =
        StartThread([&] { stderrText = git.Stderr().ReadAll(proc::kErrorTextLimit).value_or(""); });
    // Refused a thread, git is killed and reaped as `git` goes out of scope.
    if (!errors) return Fail(Wrap(errors.error(), "failed to upload the checkout"));
    FileSource tar(git.Stdout());
    auto put = putArchive(ctx, container, "/", tar);
    // Closing our end stops a git that the engine no longer reads from.
    git.Stdout().Close();
    // The thread writes stderrText by reference, so it must be joined before that text is read
    // below.
    errors->join();
    auto waited = git.Wait();
    // The upload's error goes first: when the engine stops reading, git fails as well, and its
    // message would hide the cause.
    if (!put) return Fail(put.error());
    if (put->Status >= 300) {
        return Fail("failed to upload the checkout: HTTP {} {}", put->Status, trimmed(put->Body));
    }
    // The engine may accept a stream that git cut short, so a good upload status alone does not
    // prove a full checkout.
    if (!waited) {
        return Fail("failed to read {}: git archive failed {} {}", commit, waited.error(),
                    trimmed(stderrText));
    }
    return {};
}

Result<int64_t> Runner::storeArchive(const Context& ctx, const std::string& container,
                                     const std::string& path, const std::string& dest,
                                     std::string_view extension, int64_t limit) {
    auto archive =
        TRY(doRequest(ctx, "GET", "/containers/" + container + "/archive?path=" + q(path)));
    // Runs on every way out and, being declared after `archive`, before the answer is freed.
    struct Drain {
        Response* r;
        ~Drain() { discard(r); }
    } drain{archive.get()};
    if (archive->Status() >= 300) return Fail("cannot read {}: HTTP {}", path, archive->Status());
    FileSink file;
    TRY(file.Open(dest));
    // The budget sits behind the format writer, so it counts the bytes that reach the file, after
    // any compression.
    limitedWriter limited(file, limit);
    auto written = writeArchive(extension, *archive, limited);
    // Closed before either result is judged, because a write error may show up only at close; a
    // failure of either removes the partial file.
    auto closed = file.Close();
    if (!written || !closed) {
        ::unlink(dest.c_str());
        return Fail(!written ? written.error() : closed.error());
    }
    // The size of the stored file: a limit of 1000 with 400 left means 600 bytes.
    return limit - limited.left;
}

std::string Runner::collectArtifacts(const Context& ctx, int64_t runID,
                                     const std::string& container, const Step& step,
                                     const std::vector<std::string>& secretValues) {
    auto dir = artifactDir(runID);
    if (!MkdirAll(dir, 0755)) return "";
    std::string refused;
    // The server's log shows what the step's log shows: its paths are the pipeline's text.
    auto mask = [&](std::string_view text) { return maskSecrets(text, secretValues); };
    auto publish = [&](const std::string& path, std::string_view extension) {
        auto notPublished = [&](std::string_view reason) {
            refused += fmt::format("Artifact {} not published: {}\n", path, reason);
        };
        // Only the last part of the path names the artifact, so "/a/report" and "/b/report"
        // collide and the second is refused below.
        const std::string base = BasePath(path);
        // Refused before anything is read: the download serves a plain file name only, and
        // "." or ".." alone would name the artifact directory or its parent.
        if (base.find('/') != std::string::npos ||
            (extension.empty() && (base == "." || base == ".."))) {
            Log("[ci] run {}: artifact {}: no file name", runID, mask(path));
            return notPublished("the path has no file name");
        }
        std::string name = base + std::string(extension);
        std::string dest = JoinPath({dir, name});
        if (exists(dest)) {
            Log("[ci] run {}: artifact {} already published, skipping {}", runID, mask(name),
                mask(path));
            return notPublished(fmt::format("an artifact named {} is already published", name));
        }
        // Without an extension the path is copied as a single file; with one it is packed as an
        // archive.
        auto size = extension.empty() ? copyFileFromContainer(ctx, container, path, dest)
                                      : storeArchive(ctx, container, path, dest, extension,
                                                     cfg_.CIMaxArtifactBytes);
        if (!size) {
            Log("[ci] run {}: artifact {}: {}", runID, mask(path), mask(size.error().Message()));
            return notPublished(size.error().Message());
        }
        // The file is whole: its row follows whatever became of the run meanwhile.
        execSQL(WithoutCancel(ctx), sql::insertArtifact, {runID, name, *size});
    };
    // Plain files go first, so a published file "app.tar" takes that name before a tar archive of
    // "app" can. One refused path does not stop the ones after it.
    for (const auto& path : step.PublishFile) publish(path, "");
    for (const auto& kind : publishArchives) {
        for (const auto& path : step.*kind.list) publish(path, kind.extension);
    }
    return refused;
}

}  // namespace vq::ci
