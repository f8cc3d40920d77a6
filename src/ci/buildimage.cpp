// `build_image` steps: a build-VM container per build, loaded with the step container's
// context directory and the job, followed through its log, and its image handed to the
// import hook. Context and image are streamed through, never held whole.
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "ci/archive.hpp"
#include "ci/build.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "util/format.hpp"

namespace vq::ci {

using nlohmann::json;

namespace {

// Guards kvmDevice, which SetKVMDevice may change while a run reads it.
std::mutex kvmMu;
std::string kvmDevice = "/dev/kvm";

std::string currentKVMDevice() {
    // The copy is made under the lock, so the caller can use the path without holding it.
    std::lock_guard lock(kvmMu);
    return kvmDevice;
}

bool isNameByte(char c) {
    return c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool isSpecialName(char c) {
    return std::string_view("*#$@!?-").find(c) != std::string_view::npos || (c >= '0' && c <= '9');
}

// The name after a dollar sign and how many bytes it takes; an empty name with a width
// means bad syntax, which is dropped; an empty name without one keeps the dollar sign.
std::pair<std::string_view, size_t> shellName(std::string_view s) {
    // expandVars calls this only when a byte follows the dollar sign, so `s` is not empty here.
    if (s[0] == '{') {
        if (s.size() > 2 && isSpecialName(s[1]) && s[2] == '}') return {s.substr(1, 1), 3};
        for (size_t i = 1; i < s.size(); ++i) {
            if (s[i] != '}') continue;
            // "${}" is dropped whole: "a${}b" gives "ab".
            if (i == 1) return {"", 2};
            // For "{TAG}-x" the brace is at 4, so the name is "TAG" and the width 5. The text
            // between the braces is not checked: "${A:-x}" looks up a variable called "A:-x" and
            // applies no default.
            return {s.substr(1, i - 1), i + 1};
        }
        // Without a closing brace only the "${" goes, so "${TAG" gives "TAG".
        return {"", 1};
    }
    // A special name is one byte long without braces: "$12" is the value of "1" followed by the
    // text "2".
    if (isSpecialName(s[0])) return {s.substr(0, 1), 1};
    size_t i = 0;
    while (i < s.size() && isNameByte(s[i])) ++i;
    // In "$.x" no name byte follows, so name and width are both empty and the dollar sign stays.
    return {s.substr(0, i), i};
}

// Only the codes 1 and 3 tell of a build that ran; any other one is reported as a VM that did not
// run, with its number.
std::string exitMeaning(int status, int64_t maxImageBytes) {
    if (status == 1) return "the build failed";
    if (status == 3) {
        return fmt::format("the image is larger than CI_MAX_IMAGE_BYTES ({})",
                           formatBytes(maxImageBytes));
    }
    return fmt::format("the build VM did not run (exit code {})", status);
}

}  // namespace

// Derived from the run alone, so createBuildContainer can find and remove a leftover by name.
std::string buildContainerName(std::string_view serverID, int64_t runID) {
    return containerName(serverID, runID) + "-build";
}

// One pass: `j` scans, and `i` marks the start of the text not yet copied. In "v$TAG." with TAG as
// "1", the "v" is copied at j = 1, then the value, and the scan goes on at the final dot, giving
// "v1.". Inserted values are not scanned again, so a dollar sign inside one stays as it is.
std::string expandVars(std::string_view s, const std::map<std::string, std::string>& vars) {
    std::string out;
    size_t i = 0;
    for (size_t j = 0; j < s.size(); ++j) {
        // A dollar sign at the very end is plain text and is copied with the tail.
        if (s[j] != '$' || j + 1 >= s.size()) continue;
        out.append(s.substr(i, j - i));
        auto [name, width] = shellName(s.substr(j + 1));
        if (name.empty() && width == 0) {
            out += '$';
        } else if (!name.empty()) {
            // This holds for "$$" too: it is looked up under the name "$", so without such a
            // variable "a$$b" gives "ab".
            if (auto it = vars.find(std::string(name)); it != vars.end()) out += it->second;
        }
        // Leaves `j` on the last byte of the reference, and the loop's own step moves past it.
        j += width;
        i = j + 1;
    }
    out.append(s.substr(std::min(i, s.size())));
    return out;
}

Result<std::vector<std::string>> expandTags(const std::vector<std::string>& tags,
                                            const std::map<std::string, std::string>& vars) {
    static const std::vector<std::string> commitTag = {"$CI_COMMIT_SHORT_SHA"};
    std::vector<std::string> out;
    // A step without tags publishes under the short commit hash.
    for (const auto& tag : tags.empty() ? commitTag : tags) {
        auto expanded = expandVars(tag, vars);
        // Dropped before the validity check, so a tag made only of unset variables is no error as
        // long as another tag remains.
        if (expanded.empty()) continue;
        // Compared after expansion: "$A" with A as "v1" and a literal "v1" give one tag, at the
        // place of the first.
        if (std::find(out.begin(), out.end(), expanded) != out.end()) continue;
        if (!util::ValidImageTag(expanded)) {
            return Fail("tag {} expands to {}, which is not a valid image tag", Quote(tag),
                        Quote(expanded));
        }
        out.push_back(std::move(expanded));
    }
    if (out.empty()) return Fail("every tag expanded to an empty string");
    return out;
}

Result<std::string> jobTar(const std::map<std::string, std::string>& files) {
    StringSink out;
    UstarWriter w(out);
    // The directories are written even when no argument or secret follows, and ahead of the files
    // that go into them.
    for (const char* dir : {"job/", "job/args/", "job/secrets/"}) TRY(w.Directory(dir, 0700));
    // std::string orders by unsigned bytes, which is the order the job promises.
    for (const auto& [path, content] : files) TRY(w.File(path, 0600, content));
    TRY(w.Close());
    // A member is not moved out by a plain return, so the move spares a copy of the whole tar.
    return std::move(out.data);
}

// Runs one build from start to end: check the inputs, get the VM image, create the container, load
// it, start it, follow its log, take its exit code, import the image. Once preparation has begun,
// a failure returns the log text along with the error, so the step can still show how far it came.
buildResult Runner::buildImage(const Context& ctx, int64_t runID, const std::string& container,
                               int64_t repoID, const Config& pipeline, const BuildImage& build,
                               const std::map<std::string, std::string>& vars,
                               const std::vector<secret>& secrets, const OutputCallback& onLog) {
    // Tags, arguments and secrets are settled ahead of any engine call, so a mistake in the
    // pipeline costs no container.
    if (!ImportImage) return {"", Errorf("no image store is configured")};
    auto tags = expandTags(build.Tags, vars);
    if (!tags) return {"", tags.error()};
    std::map<std::string, std::string> args;
    for (const auto& [name, value] : build.Args) args[name] = expandVars(value, vars);
    std::vector<secret> secretValues;
    for (const auto& name : build.Secrets) {
        auto it = std::find_if(secrets.begin(), secrets.end(),
                               [&](const secret& s) { return s.name == name; });
        if (it == secrets.end()) {
            return {"", Errorf("secret {} is not set for this repository", name)};
        }
        secretValues.push_back(*it);
    }
    const std::string& contextDir = build.Context.empty() ? pipeline.CloneProjectTo : build.Context;

    using Clock = std::chrono::steady_clock;
    logBuffer log;
    // Empty until the first call of onLog, so the first progress text is shown at once.
    std::optional<Clock::time_point> lastUpdate;
    auto record = [&](std::string_view text) {
        log.append(text);
        auto now = Clock::now();
        // Passes the log on at most once in two seconds. Text that arrives in between is already
        // in `log` and shows with the next update or the final result.
        if (onLog && (!lastUpdate || now - *lastUpdate >= std::chrono::seconds(2))) {
            onLog(log.String());
            lastUpdate = now;
        }
    };
    auto failed = [&](const Error& err) { return buildResult{log.String(), err}; };

    auto image = prepareVMImage(ctx, record);
    if (!image) return failed(image.error());
    auto id = createBuildContainer(ctx, runID, *image);
    if (!id) return failed(id.error());
    // From here every way out removes the container, success included, so the image has to be
    // imported before this function returns.
    Deferred remove{[&] { removeContainer(ctx, *id); }};

    // Loaded between create and start, so the context and the job are in place when the VM boots.
    if (auto up = uploadBuildJob(ctx, *id, container, contextDir, build, args, secretValues); !up) {
        return failed(up.error());
    }
    if (auto started = startContainer(ctx, *id); !started) return failed(started.error());

    // With follow=1 the answer stays open until the container stops, so reading it to the end also
    // waits for the build.
    auto stream = doRequest(ctx, "GET", "/containers/" + *id + "/logs?follow=1&stdout=1&stderr=1");
    if (!stream) return failed(stream.error());
    if ((*stream)->Status() >= 300) {
        int status = (*stream)->Status();
        (*stream)->Discard();
        return failed(Errorf("cannot read the build VM log: HTTP {}", status));
    }
    // The preparation text. The VM's output is added behind it, so each update carries the log
    // from its beginning.
    const std::string& before = log.String();
    std::string vmOutput = readMuxFrames(**stream, [&](const std::string& soFar) {
        if (onLog) onLog(before + soFar);
    });
    (*stream)->Close();
    std::string text = before + vmOutput;
    // Cancelling can end the log early, so this is checked before the exit code; the run then
    // reports the cancellation and not a follow-up error.
    if (ctx.Done()) return {text, ctx.Err()};

    auto status = waitContainer(ctx, *id);
    if (!status) return {text, status.error()};
    if (*status != 0) return {text, Errorf("{}", exitMeaning(*status, cfg_.CIMaxImageBytes))};

    // The image is read out of the stopped container, which the deferred removal has not touched
    // yet.
    auto imported = importBuiltImage(ctx, *id, repoID, build.Image, *tags);
    if (!imported) return {text, imported.error()};

    // Where it went, as CI_REGISTRY would name it now: the repository may have been renamed
    // since the run began.
    std::string address = cfg_.PublicHost + "/" + ToLowerASCII(imported->repoName);
    // With an image "web" in the repository "Team/App" the lines read "Pushed
    // HOST/team/app/web:v1", one for each tag.
    if (!build.Image.empty()) address += "/" + build.Image;
    for (const auto& tag : *tags) text += fmt::format("Pushed {}:{}\n", address, tag);
    text += fmt::format("Digest {}\n", imported->digest);
    return {text, Error()};
}

Result<std::string> Runner::createBuildContainer(const Context& ctx, int64_t runID,
                                                 const std::string& image) {
    auto name = buildContainerName(ServerID(), runID);
    // A container left under this name would make the engine refuse the new one.
    removeContainer(ctx, name);
    json devices = json::array();
    // With an empty path no device is mapped at all.
    if (auto device = currentKVMDevice(); !device.empty()) {
        devices.push_back({{"PathOnHost", device},
                           {"PathInContainer", "/dev/kvm"},
                           {"CgroupPermissions", "rwm"}});
    }
    // The container gets 512 MiB on top of the VM's own memory: for 2048 MB that is 2560 * 1048576
    // = 2684354560 bytes. NanoCpus counts billionths of a processor, so 2 becomes 2000000000. The
    // annotation asks a runtime that knows it to keep the supplementary groups, which access to
    // the device may depend on.
    json host = {{"Devices", devices},
                 {"Annotations", {{"run.oci.keep_original_groups", "1"}}},
                 {"Memory", (cfg_.CIVMMemoryMB + 512) * 1048576},
                 {"NanoCpus", cfg_.CIVMCPUs * 1000000000}};
    // Left out when empty, so the engine uses its default network.
    if (!cfg_.CINetwork.empty()) host["NetworkMode"] = cfg_.CINetwork;
    // Units differ: memory is passed in megabytes, the disk is converted to bytes, and the image
    // limit is in bytes already.
    std::vector<std::string> env = {
        fmt::format("VQ_VM_CPUS={}", cfg_.CIVMCPUs),
        fmt::format("VQ_VM_MEMORY_MB={}", cfg_.CIVMMemoryMB),
        fmt::format("VQ_VM_DISK_BYTES={}", cfg_.CIVMDiskMB * 1048576),
        fmt::format("VQ_VM_MAX_IMAGE_BYTES={}", cfg_.CIMaxImageBytes),
    };
    std::string body =
        json{{"Image", image}, {"Env", env}, {"Labels", containerLabels(ServerID())}, {"HostConfig", host}}
            .dump();
    return createNamed(ctx, name, body, [](const Answer& answer) {
        return Errorf("failed to create the build VM container: {} {}", answer.Status,
                      trimmed(answer.Body));
    });
}

// Loads the build container in two uploads: the context directory, piped from the step container's
// archive answer, and then the job tar built in memory.
Result<void> Runner::uploadBuildJob(const Context& ctx, const std::string& buildContainer,
                                    const std::string& stepContainer, const std::string& contextDir,
                                    const BuildImage& build,
                                    const std::map<std::string, std::string>& args,
                                    const std::vector<secret>& secretValues) {
    auto context = TRY(doRequest(
        ctx, "GET", "/containers/" + stepContainer + "/archive?path=" + q(CleanPath(contextDir))));
    // Declared after `context`, so the rest of the answer is discarded before the answer itself is
    // destroyed.
    Deferred drain{[&] { discard(context.get()); }};
    if (context->Status() >= 300) {
        return Fail("cannot read the context {}: HTTP {}", contextDir, context->Status());
    }
    TRY(putBuildArchive(ctx, buildContainer, "/in/context", *context));

    // The map sorts the paths: "job/args/A", "job/file", "job/secrets/T", "job/target". Options
    // that are not set get no entry.
    std::map<std::string, std::string> files;
    if (!build.File.empty()) files["job/file"] = build.File;
    if (!build.Target.empty()) files["job/target"] = build.Target;
    for (const auto& [name, value] : args) files["job/args/" + name] = value;
    for (const auto& s : secretValues) files["job/secrets/" + s.name] = s.value;
    StringSource job(TRY(jobTar(files)));
    // The names in the tar begin with "job/", so the files end up under /in/job.
    return putBuildArchive(ctx, buildContainer, "/in", job);
}

Result<void> Runner::putBuildArchive(const Context& ctx, const std::string& container,
                                     const std::string& path, Source& tar) {
    auto answer = TRY(putArchive(ctx, container, path, tar));
    // An HTTP refusal arrives as an ordinary answer, which TRY lets through, so the status needs
    // its own check.
    if (answer.Status >= 300) {
        return Fail("failed to upload the build job to {}: HTTP {} {}", path, answer.Status,
                    trimmed(answer.Body));
    }
    return {};
}

// Blocks until the container has stopped, and returns its exit code. A code other than 0 is a
// result here, not an error; buildImage judges it.
Result<int> Runner::waitContainer(const Context& ctx, const std::string& container) {
    auto answer = TRY(doJSON(ctx, "POST", "/containers/" + container + "/wait"));
    if (answer.Status >= 300) {
        return Fail("wait for the build VM container: HTTP {} {}", answer.Status,
                    trimmed(answer.Body));
    }
    // With exceptions turned off, bad JSON gives a discarded value, which the check below refuses
    // together with a missing or non-integer code.
    auto doc = json::parse(answer.Body, nullptr, false);
    auto code = doc.is_object() ? doc.find("StatusCode") : doc.end();
    if (doc.is_discarded() || !doc.is_object() || code == doc.end() || !code->is_number_integer()) {
        return Fail("cannot decode the wait answer: {}", Quote(trimmed(answer.Body)));
    }
    return code->get<int>();
}

Result<importedImage> Runner::importBuiltImage(const Context& ctx,
                                               const std::string& buildContainer, int64_t repoID,
                                               const std::string& imagePath,
                                               const std::vector<std::string>& tags) {
    // The engine wraps the requested file in a tar of its own, so the image archive is the content
    // of that tar's first entry.
    auto answer = TRY(
        doRequest(ctx, "GET", "/containers/" + buildContainer + "/archive?path=/out/image.tar"));
    Deferred drain{[&] { discard(answer.get()); }};
    if (answer->Status() >= 300)
        return Fail("cannot read the built image: HTTP {}", answer->Status());
    // Reads through `answer` as the import hook asks for bytes, so both must stay alive until the
    // hook is done.
    TarEntryReader entry(*answer);
    if (auto opened = entry.Open(); !opened) {
        return Fail(Wrap(opened.error(), "cannot read the built image"));
    }
    // A directory or a link at that path also gives a valid first entry, but not an image.
    if (!entry.IsRegular()) return Fail("the built image is not a file");
    // The VM is given the same limit. The size in the header is compared here as well, before the
    // hook gets a single byte.
    if (entry.Size() > cfg_.CIMaxImageBytes) {
        return Fail("the image is larger than CI_MAX_IMAGE_BYTES ({})",
                    formatBytes(cfg_.CIMaxImageBytes));
    }
    // Under the name the repository has now: it may have been renamed during the build.
    importedImage imported;
    TRY(withRepoName(ctx, repoID, [&](const std::string& name) -> Result<void> {
        imported.digest = TRY(ImportImage(ctx, name, imagePath, tags, entry));
        // Set only after the import has succeeded, under the very name it used.
        imported.repoName = name;
        return {};
    }));
    return imported;
}

namespace testing {

void SetKVMDevice(std::string path) {
    // Containers created from now on see the new path; existing ones keep their mapping.
    std::lock_guard lock(kvmMu);
    kvmDevice = std::move(path);
}

}  // namespace testing
}  // namespace vq::ci
