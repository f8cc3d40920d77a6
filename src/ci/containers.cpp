/*
 * Drives an engine's containers over its HTTP API, through doJSON for short answers and doRequest
 * for streamed ones. A run's container is created with its cache volumes bound, started on an idle
 * command, and then used through exec calls and tar archives copied in and out. Creating and
 * removing depend on each other: a create runs on after a cancel, and is cleaned up by name when
 * it yields no id. A status of 300 or more arrives as an ordinary answer, so each caller has to
 * check it, while a container removal that fails is logged rather than returned as an error.
 */
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"

namespace vq::ci {

using nlohmann::json;

namespace {

// How long a removal, or a create that must not be abandoned, may take.
constexpr auto removalLimit = std::chrono::seconds(120);

}  // namespace

// Only the part after the last slash is searched, because a colon before it belongs to a registry
// port: "registry:5000/app" gives that whole name and "latest". A digest reference is kept whole
// with an empty tag, which tells pullImage to send no tag.
std::pair<std::string, std::string> splitImageRef(std::string_view ref) {
    auto slash = ref.rfind('/');
    std::string_view last = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
    if (last.find('@') != std::string_view::npos) return {std::string(ref), ""};
    auto colon = last.rfind(':');
    if (colon == std::string_view::npos) return {std::string(ref), "latest"};
    // The colon's position counts from the start of the last part, so it is shifted to the whole
    // reference. For "registry:5000/team/app:1.2" that is 26 - 7 + 3 = 22, giving
    // "registry:5000/team/app" and "1.2".
    size_t cut = ref.size() - last.size() + colon;
    return {std::string(ref.substr(0, cut)), std::string(ref.substr(cut + 1))};
}

// Returns once the engine has ended its progress stream, since doJSON reads the answer to its end.
Result<void> Runner::pullImage(const Context& ctx, const std::string& ref) {
    auto [name, tag] = splitImageRef(ref);
    std::string path = "/images/create?fromImage=" + q(name);
    if (!tag.empty()) path += "&tag=" + q(tag);
    auto answer = TRY(doJSON(ctx, "POST", path));
    if (answer.Status >= 300) {
        return Fail("failed to pull image {}: HTTP {} {}", ref, answer.Status,
                    trimmed(answer.Body));
    }
    // The engine sends its 200 before the download is done, so a later failure shows only as an
    // "error" field in one of the JSON lines. Lines that are blank or not JSON objects are passed
    // over.
    std::string_view body = answer.Body;
    while (!body.empty()) {
        auto nl = body.find('\n');
        auto line = TrimSpace(body.substr(0, nl));
        // A last line without a newline is still parsed; the body then becomes empty and ends the
        // loop.
        body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
        if (line.empty()) continue;
        auto doc = json::parse(line, nullptr, false);
        if (doc.is_discarded() || !doc.is_object()) continue;
        auto err = doc.find("error");
        if (err != doc.end() && err->is_string() && !err->get<std::string>().empty()) {
            return Fail("failed to pull image {}: {}", ref, err->get<std::string>());
        }
    }
    return {};
}

Result<std::string> Runner::createContainer(const Context& ctx, int64_t runID, int64_t repoID,
                                            const std::string& repoName, const Config& pipeline,
                                            const std::vector<std::string>& env) {
    // Held until return, so the volumes are ensured and the container that binds them is created
    // under one lock.
    auto held = TRY(lockRepoVolumes(ctx, repoID));
    json binds = json::array();
    for (const auto& c : pipeline.Cache) {
        auto volume = cacheVolumeName(ServerID(), repoID, repoName, c.Path);
        TRY(ensureVolume(ctx, volume, repoID, repoName, c.Path));
        // The engine's bind form is source:target, here the volume name and the path inside the
        // container.
        binds.push_back(volume + ":" + c.Path);
    }
    // Limits and network are added only when set; a field left out leaves the engine's own default
    // in force.
    json host = {{"Binds", binds}};
    if (!cfg_.CINetwork.empty()) host["NetworkMode"] = cfg_.CINetwork;
    if (auto nano = nanoCPUs(pipeline.CPULimit); nano > 0) host["NanoCpus"] = nano;
    if (!pipeline.MemoryLimit.empty()) host["Memory"] = parseMemoryBytes(pipeline.MemoryLimit);

    auto name = containerName(ServerID(), runID);
    // Container names are unique in an engine, so one left under this name would make the create
    // fail with a conflict.
    removeContainer(ctx, name);
    // A branch or tag name is whatever bytes git took: the engine gets U+FFFD for bad ones.
    std::string body = json{
        {"Image", pipeline.Image},
        {"Cmd", {"sleep", "infinity"}},
        {"Env", env},
        {"WorkingDir", pipeline.WorkDir.empty() ? "/" : pipeline.WorkDir},
        {"Labels", containerLabels(ServerID())},
        {"HostConfig",
         host}}.dump(-1, ' ', false, json::error_handler_t::replace);
    // The container's command only keeps it alive; work is brought in later through exec.
    return createNamed(ctx, name, body, [](const Answer& answer) {
        return Errorf("failed to create container: {} {}", answer.Status, answer.Body);
    });
}

// Returns the new container's id. The refused callback words the error for an HTTP refusal, so
// each caller can name its own purpose; other failures keep their own error.
Result<std::string> Runner::createNamed(const Context& ctx, const std::string& name,
                                        const std::string& body,
                                        const std::function<Error(const Answer&)>& refused) {
    callCreateHook(name);
    // Cutting a create short does not stop the engine: it may still make the container after
    // a removal by name found nothing. So the create runs to its answer, and the caller, once
    // cancelled, removes the container by the id it was given.
    auto [bounded, release] = WithTimeout(WithoutCancel(ctx), removalLimit);
    auto answer = doJSON(bounded, "POST", "/containers/create?name=" + q(name), &body);
    release();
    // No answer does not mean no container: the engine may have made one before the connection
    // failed or the limit passed. With no id to go by, the name is the only handle for removing
    // it.
    if (!answer) {
        removeNamedContainer(ctx, name);
        return Fail(answer.error());
    }
    if (answer->Status >= 300) return Fail(refused(*answer));
    auto id = decodeID(answer->Body);
    // The engine accepted the create but its id cannot be read, so the container is removed by
    // name before the decoding error is returned.
    if (!id) removeNamedContainer(ctx, name);
    return id;
}

Result<void> Runner::startContainer(const Context& ctx, const std::string& container) {
    auto answer = TRY(doJSON(ctx, "POST", "/containers/" + container + "/start"));
    // 304 means the container is already running, which counts as success.
    if (answer.Status < 300 || answer.Status == 304) return {};
    // The engine's reason: a relative work_dir, an image without `sleep`.
    return Fail("failed to start container: {} {}", answer.Status, engineMessage(answer.Body));
}

// Takes an id or a name. The caller's cancel is stripped because removal often follows it; the
// time limit keeps a stuck engine from holding the caller forever.
void Runner::removeContainer(const Context& ctx, const std::string& container) {
    auto [bounded, cancel] = WithTimeout(WithoutCancel(ctx), removalLimit);
    deleteContainer(bounded, container);
    cancel();
}

// Unlike removeContainer, this keeps looking until the name is gone or the limit passes, for
// creates whose outcome is unknown.
void Runner::removeNamedContainer(const Context& ctx, const std::string& name) {
    auto [bounded, cancel] = WithTimeout(WithoutCancel(ctx), removalLimit);
    if (!removeByName(bounded, name)) {
        Log("[ci] remove container {}: still present after 120s", name);
    }
    cancel();
}

// Returns true when the name is gone or there is no engine socket, and false when the context ends
// first. Other request errors are retried.
bool Runner::removeByName(const Context& ctx, const std::string& name) {
    // A create the engine is still working on may give the name a container after one
    // removal; only the engine's "no such container" ends the watch.
    while (!ctx.Done()) {
        auto found = doJSON(ctx, "GET", "/containers/" + q(name) + "/json");
        if (found && found->Status == 404) return true;
        if (!found && Is(found.error(), errNoSocket)) return true;
        if (found && found->Status < 300) {
            // A delete is not taken as proof: the loop looks the name up again and needs a 404 to
            // finish.
            if (auto id = decodeID(found->Body)) deleteContainer(ctx, *id);
        } else if (found) {
            // A container the engine lost half-way fails its lookup; its name still removes it.
            deleteContainer(ctx, name);
        }
        ctx.WaitFor(std::chrono::milliseconds(100));
    }
    return false;
}

// Force also removes a running container. A missing socket or a 404 leaves nothing to remove and
// stays quiet; other failures are only logged, so callers that need certainty must look again, as
// removeByName does.
void Runner::deleteContainer(const Context& ctx, const std::string& container) {
    auto answer = doJSON(ctx, "DELETE", "/containers/" + container + "?force=true");
    if (!answer) {
        if (!Is(answer.error(), errNoSocket)) {
            Log("[ci] remove container {}: {}", container, answer.error());
        }
        return;
    }
    if (answer->Status >= 300 && answer->Status != 404) {
        Log("[ci] remove container {}: HTTP {} {}", container, answer->Status,
            trimmed(answer->Body));
    }
}

// Stopped containers are listed too. An error here means the listing failed, not a single removal;
// SweepStaleRuns then falls back to removing by name.
Result<void> Runner::removeLabelledContainers(const Context& ctx) {
    json filter = {{"label", json::array({"com.vellumquire.ci"})}};
    auto answer = TRY(doJSON(ctx, "GET", "/containers/json?all=true&filters=" + q(filter.dump())));
    if (answer.Status >= 300) return Fail("docker returned {} listing containers", answer.Status);
    auto doc = json::parse(answer.Body, nullptr, false);
    if (doc.is_discarded() || !doc.is_array()) return Fail("cannot decode the container list");
    for (const auto& c : doc) {
        // The filter matches the label's name alone, so containers of other servers on the same
        // engine can be listed; the ownership check keeps them from being deleted.
        if (!c.is_object() || !ownedBy(c.value("Labels", json()), ServerID())) continue;
        auto id = c.find("Id");
        if (id != c.end() && id->is_string()) deleteContainer(ctx, id->get<std::string>());
    }
    return {};
}

// Takes three calls: create the exec, start it and read its output to the end, then inspect it for
// the exit code. Failures before the output is read return exit code 0 with an error, so callers
// must look at err before exitCode.
Runner::ExecResult Runner::exec(const Context& ctx, const std::string& container,
                                const std::vector<std::string>& cmd, const OutputCallback& onOutput,
                                const std::string& workDir, const std::vector<std::string>* env) {
    json create = {{"Cmd", cmd}, {"AttachStdout", true}, {"AttachStderr", true}};
    if (!workDir.empty()) create["WorkingDir"] = workDir;
    if (env) create["Env"] = *env;
    // The environment holds the branch and tag names as git took them, as for the container.
    std::string body = create.dump(-1, ' ', false, json::error_handler_t::replace);
    auto created = doJSON(ctx, "POST", "/containers/" + container + "/exec", &body);
    if (!created) return {"", 0, created.error()};
    if (created->Status >= 300) {
        return {"", 0, Errorf("failed to create exec: {} {}", created->Status, created->Body)};
    }
    auto id = decodeID(created->Body);
    if (!id) return {"", 0, id.error()};

    std::string start = json{{"Detach", false}, {"Tty", false}}.dump();
    auto stream = doRequest(ctx, "POST", "/exec/" + *id + "/start", start, "application/json");
    if (!stream) return {"", 0, stream.error()};
    if ((*stream)->Status() >= 300) {
        int status = (*stream)->Status();
        // An error text is read only up to 4096 bytes.
        auto text = ReadUpTo(**stream, 4096);
        (*stream)->Close();
        return {"", 0, Errorf("failed to start exec: {} {}", status, trimmed(text.value_or("")))};
    }
    ExecResult out;
    // Without a TTY the engine mixes stdout and stderr in one framed stream. Reading blocks until
    // that stream ends, and the exit code is asked for only afterwards.
    out.output = readMuxFrames(**stream, onOutput);
    (*stream)->Close();

    // A fresh context, because ctx may have been cancelled while output was read and the exit code
    // is still wanted.
    auto [inspectCtx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(30));
    auto inspected = doJSON(inspectCtx, "GET", "/exec/" + *id + "/json");
    cancel();
    if (!inspected) {
        out.exitCode = 1;
        out.err = inspected.error();
        return out;
    }
    // A cancelled run reports its context's error even if an exit code can be read below.
    out.err = ctx.Err();
    auto doc = json::parse(inspected->Body, nullptr, false);
    auto code = doc.is_object() ? doc.find("ExitCode") : doc.end();
    // The code is null while the command still runs, and absent from an error answer. Both become
    // 1, so an unknown outcome does not pass for success.
    if (doc.is_discarded() || !doc.is_object() || code == doc.end() || !code->is_number()) {
        out.exitCode = 1;
        return out;
    }
    out.exitCode = code->get<int>();
    return out;
}

// The source container is created but not started: the engine can read files out of a stopped one.
// Its archive is streamed straight into the target container without being held in memory whole.
Result<void> Runner::copyFromImage(const Context& ctx, const std::string& container,
                                   const std::string& name, const std::string& image,
                                   const std::string& from, const std::string& to) {
    TRY(pullImage(ctx, image));
    removeContainer(ctx, name);
    std::string body =
        json{{"Image", image}, {"Cmd", {"true"}}, {"Labels", containerLabels(ServerID())}}.dump();
    auto temp = TRY(createNamed(ctx, name, body, [&](const Answer& answer) {
        return Errorf("copy: cannot create a container from {}: HTTP {} {}", image, answer.Status,
                      trimmed(answer.Body));
    }));
    Deferred cleanup{[&] { removeContainer(ctx, temp); }};

    // The engine unpacks an archive only into a directory that exists, so the target is made
    // first.
    if (auto made = mkdirInContainer(ctx, container, to); !made) {
        return Fail(Wrap(made.error(), "copy"));
    }
    auto archive = TRY(doRequest(ctx, "GET", "/containers/" + temp + "/archive?path=" + q(from)));
    // Declared after cleanup and so run before it: the archive stream is finished and closed
    // before its container is removed.
    Deferred drain{[&] { discard(archive.get()); }};
    if (archive->Status() >= 300) {
        return Fail("copy: cannot read {} from {}: HTTP {}", from, image, archive->Status());
    }
    auto put = TRY(putArchive(ctx, container, to, *archive));
    if (put.Status >= 300) {
        return Fail("copy: cannot write {} to {}: HTTP {} {}", from, to, put.Status,
                    trimmed(put.Body));
    }
    return {};
}

// Streams the tar as it is read, so its size need not be known. A failure to read the answer's
// text leaves an empty body and keeps the status.
Result<Answer> Runner::putArchive(const Context& ctx, const std::string& container,
                                  const std::string& path, Source& tar) {
    auto resp = TRY(doRequest(ctx, "PUT", "/containers/" + container + "/archive?path=" + q(path),
                              &tar, "application/x-tar"));
    Answer out{resp->Status(), resp->ReadAll().value_or("")};
    resp->Close();
    return out;
}

// For a tar already in memory, which is sent as one fixed body.
Result<Answer> Runner::putArchive(const Context& ctx, const std::string& container,
                                  const std::string& path, std::string_view tar) {
    auto resp = TRY(doRequest(ctx, "PUT", "/containers/" + container + "/archive?path=" + q(path),
                              tar, "application/x-tar"));
    Answer out{resp->Status(), resp->ReadAll().value_or("")};
    resp->Close();
    return out;
}

// The engine wraps even a single file in a tar, hence the unpacking. The configured artifact limit
// is passed along to the writer.
Result<int64_t> Runner::copyFileFromContainer(const Context& ctx, const std::string& container,
                                              const std::string& path, const std::string& dest) {
    auto archive =
        TRY(doRequest(ctx, "GET", "/containers/" + container + "/archive?path=" + q(path)));
    // Also runs when writing stops early, so the rest of the answer is read off and the connection
    // closed.
    Deferred drain{[&] { discard(archive.get()); }};
    if (archive->Status() >= 300) return Fail("cannot read {}: HTTP {}", path, archive->Status());
    return writeFirstTarFile(*archive, dest, cfg_.CIMaxArtifactBytes);
}

// Unpacks a small tar at the root instead of running a command, so the image needs no mkdir and
// the container need not be running.
Result<void> Runner::mkdirInContainer(const Context& ctx, const std::string& container,
                                      const std::string& path) {
    auto answer = TRY(putArchive(ctx, container, "/", mkdirTar(path)));
    if (answer.Status >= 300) {
        return Fail("cannot create {} in the container: HTTP {} {}", path, answer.Status,
                    trimmed(answer.Body));
    }
    return {};
}

}  // namespace vq::ci
