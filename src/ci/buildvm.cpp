// The build VM image: its build context from the embedded `vm` files, its name, and getting
// it into the engine once, by one run at a time.
#include <openssl/sha.h>

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "ci/archive.hpp"
#include "ci/build.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "html/embed.hpp"

namespace vq::embed {
extern const File vmFiles[];
extern const size_t vmFilesCount;
}  // namespace vq::embed

namespace vq::ci {

using nlohmann::json;

namespace {

using FileList = std::vector<std::pair<std::string, std::string>>;

// Guards both variables below. computeVMTar takes no lock itself and relies on its caller holding
// this one.
std::mutex vmMu;
std::optional<FileList> vmFilesOverride;
// The outer optional says whether the tar was computed, the inner result how that went, so an
// error is remembered as well until SetVMFiles clears it.
std::optional<Result<std::string>> vmTar;

// A directory of the tree being packed: sub-directories and files by name.
struct Dir {
    std::map<std::string, Dir> dirs;
    // The contents are views into the packed list, which must outlive the tree.
    std::map<std::string, std::string_view> files;
};

Result<void> packDir(UstarWriter& w, const Dir& dir, const std::string& prefix) {
    // Files and directories share one name order, as a directory listing gives them.
    std::map<std::string, bool> isDir;
    // With files "a" and "c" and a directory "b", the entries come out as "a", "b/", what is in
    // "b", then "c". Two separate loops would break that order.
    for (const auto& entry : dir.dirs) isDir[entry.first] = true;
    for (const auto& entry : dir.files) isDir[entry.first] = false;
    for (const auto& [name, directory] : isDir) {
        if (!directory) {
            TRY(w.File(prefix + name, 0644, dir.files.at(name)));
            continue;
        }
        std::string path = prefix + name + "/";
        // Written before its contents, so an unpacker has the directory when the first file in it
        // arrives.
        TRY(w.Directory(path, 0755));
        TRY(packDir(w, dir.dirs.at(name), path));
    }
    return {};
}

// Builds the tree first and writes it afterwards, so the order of the list has no effect on the
// bytes.
Result<std::string> packVMFiles(
    const std::vector<std::pair<std::string_view, std::string_view>>& files) {
    Dir root;
    for (const auto& [path, content] : files) {
        Dir* dir = &root;
        std::string_view rest = path;
        // Each part before a slash goes one level down and creates the directory when it is new:
        // "a/b/c.txt" ends in "b" inside "a" with the file name "c.txt". The pointer stays valid
        // because map nodes do not move.
        for (auto slash = rest.find('/'); slash != std::string_view::npos; slash = rest.find('/')) {
            dir = &dir->dirs[std::string(rest.substr(0, slash))];
            rest.remove_prefix(slash + 1);
        }
        dir->files[std::string(rest)] = content;
    }
    StringSink out;
    UstarWriter w(out);
    TRY(packDir(w, root, ""));
    TRY(w.Close());
    return std::move(out.data);
}

Result<std::string> computeVMTar() {
    // Only views are gathered. They hold because vmMu keeps the override unchanged until
    // packVMFiles has made its own bytes.
    std::vector<std::pair<std::string_view, std::string_view>> files;
    if (vmFilesOverride) {
        for (const auto& [path, content] : *vmFilesOverride) files.emplace_back(path, content);
    } else {
        for (size_t i = 0; i < embed::vmFilesCount; ++i) {
            files.emplace_back(embed::vmFiles[i].path, embed::vmFiles[i].data);
        }
    }
    return packVMFiles(files);
}

}  // namespace

Result<std::string> vmContextTar() {
    std::lock_guard lock(vmMu);
    // Computed under the lock, so callers that come at the same time wait for one result and each
    // get a copy.
    if (!vmTar) vmTar = computeVMTar();
    return *vmTar;
}

// The name follows the content: a change in any packed file gives another digest, hasImage no
// longer finds the name, and a new image is built. This is why the tar must come out the same each
// time.
Result<std::string> DefaultVMImage() {
    auto tar = TRY(vmContextTar());
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(tar.data()), tar.size(), digest);
    auto hex = HexEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    return "localhost/vellumquire-buildvm:" + hex.substr(0, 12);
}

Result<std::string> Runner::prepareVMImage(const Context& ctx, const ProgressFunc& progress) {
    // A configured image is only looked up and pulled, never built, and takes no slot.
    if (!cfg_.CIVMImage.empty()) {
        const auto& name = cfg_.CIVMImage;
        auto present = hasImage(ctx, name);
        if (!present) return Fail(present.error());
        if (*present) return name;
        progress("Pulling the build VM image " + name + "\n");
        TRY(pullImage(ctx, name));
        return name;
    }
    auto name = TRY(DefaultVMImage());
    // Tried without waiting first, so the message appears only when another run holds the slot.
    if (!vmImageSlot_.TryAcquire()) {
        progress("Waiting for another run to build the build VM image\n");
        // A failed wait returns before the release below is set up, so a slot that was never taken
        // is not given back.
        TRY(vmImageSlot_.Acquire(ctx));
    }
    Deferred release{[&] { vmImageSlot_.Release(); }};
    // Looked up only with the slot in hand: a run that waited finds the image the other one has
    // just built and skips its own build.
    auto present = TRY(hasImage(ctx, name));
    if (present) return name;
    progress("Building the build VM image " + name +
             ". This happens once per Vellumquire version.\n");
    if (auto built = buildVMImage(ctx, name, progress); !built) {
        return Fail(Wrap(built.error(), "cannot build the build VM image"));
    }
    progress("Built the build VM image " + name + "\n");
    return name;
}

Result<bool> Runner::hasImage(const Context& ctx, const std::string& image) {
    auto answer = TRY(doJSON(ctx, "GET", "/images/" + image + "/json"));
    // Any status but 200 counts as absent, and only a failed request is an error. The pull or
    // build that follows then reports what is wrong with the engine.
    return answer.Status == 200;
}

Result<void> Runner::buildVMImage(const Context& ctx, const std::string& image,
                                  const ProgressFunc& progress) {
    auto tar = TRY(vmContextTar());
    // The Containerfile is looked for at the root of the tar. forcerm removes the intermediate
    // containers after a failed build too.
    auto answer =
        TRY(doRequest(ctx, "POST", "/build?dockerfile=Containerfile&rm=1&forcerm=1&t=" + q(image),
                      tar, "application/x-tar"));
    Deferred drain{[&] { discard(answer.get()); }};
    if (answer->Status() >= 300) {
        // At most 4096 bytes of the refusal go into the message.
        auto text = ReadUpTo(*answer, 4096);
        return Fail("HTTP {} {}", answer->Status(), trimmed(text.value_or("")));
    }
    // A good status only means that the build began. Its failure is reported inside the stream, so
    // the stream must be read to its end.
    return decodeBuildStream(*answer, progress);
}

namespace {

// Splits a byte stream into top-level JSON values without parsing them: strings and their
// escapes are followed so that braces inside texts do not count.
class valueSplitter {
public:
    // The next whole value, or nullopt when more bytes are needed.
    std::optional<std::string> next() {
        // The position and the string state outlive the call, so after more bytes are fed the scan
        // goes on where it stopped, even in the middle of an escape.
        for (; pos_ < buffer_.size(); ++pos_) {
            char c = buffer_[pos_];
            // White space between values is skipped by moving the start along with the scan.
            if (depth_ == 0 && start_ == pos_) {
                if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                    ++start_;
                    continue;
                }
            }
            // In {"stream":"a}"} the first closing brace lies inside the string and leaves the
            // depth at 1; the second one ends the value.
            if (inString_) {
                if (escaped_) {
                    escaped_ = false;
                } else if (c == '\\') {
                    escaped_ = true;
                } else if (c == '"') {
                    inString_ = false;
                }
            } else if (c == '"') {
                inString_ = true;
            } else if (c == '{' || c == '[') {
                ++depth_;
            } else if (c == '}' || c == ']') {
                --depth_;
            }
            // A value outside any object or array (a number, a stray character) ends at once;
            // the JSON parser judges it.
            if (depth_ <= 0 && !inString_) {
                std::string value = buffer_.substr(start_, pos_ + 1 - start_);
                // Drops the value and the white space before it, so the next one is scanned from
                // index 0.
                buffer_.erase(0, pos_ + 1);
                pos_ = start_ = 0;
                depth_ = 0;
                return value;
            }
        }
        return std::nullopt;
    }
    void feed(std::string_view bytes) { buffer_.append(bytes); }
    // What is left once the stream has ended: white space only, or a cut value.
    std::string_view rest() const { return TrimSpace(std::string_view(buffer_).substr(start_)); }

private:
    std::string buffer_;
    // The next byte to look at; `start_` is where the current value begins and does not pass it.
    size_t pos_ = 0;
    size_t start_ = 0;
    int depth_ = 0;
    bool inString_ = false;
    bool escaped_ = false;
};

}  // namespace

Result<void> decodeBuildStream(Source& answer,
                               const std::function<void(std::string_view)>& progress) {
    valueSplitter splitter;
    // A read may end anywhere in a value or bring several at once, so the splitter, not the chunk,
    // decides what gets parsed.
    char chunk[16384];
    while (true) {
        size_t n = TRY(answer.Read(chunk, sizeof chunk));
        if (n == 0) break;
        splitter.feed(std::string_view(chunk, n));
        // Takes every whole value before reading on, so progress shows as soon as it arrives.
        while (auto value = splitter.next()) {
            auto doc = json::parse(*value, nullptr, false);
            if (doc.is_discarded() || !doc.is_object()) {
                return Fail("cannot decode the build answer: {}", Quote(*value));
            }
            auto text = [&](const char* key) -> Result<std::string> {
                auto it = doc.find(key);
                // A missing key and a null both count as the empty text, since most values carry
                // just one of the two keys.
                if (it == doc.end() || it->is_null()) return std::string();
                if (!it->is_string()) {
                    return Fail("cannot decode the build answer: {} is not a text", key);
                }
                return it->get<std::string>();
            };
            // Looked at before the stream text: a value with both reports the error and ends the
            // build.
            auto error = TRY(text("error"));
            if (!error.empty()) return Fail("{}", trimmed(error));
            auto stream = TRY(text("stream"));
            if (!stream.empty()) progress(stream);
        }
    }
    // An answer cut inside a value is a failure, although no error text arrived.
    if (!splitter.rest().empty()) {
        return Fail("cannot decode the build answer: it ends inside a value");
    }
    return {};
}

namespace testing {

void SetVMFiles(std::optional<std::vector<std::pair<std::string, std::string>>> files) {
    std::lock_guard lock(vmMu);
    vmFilesOverride = std::move(files);
    // Without this the old tar, and the image name made from it, would stay in use.
    vmTar.reset();
}

}  // namespace testing
}  // namespace vq::ci
