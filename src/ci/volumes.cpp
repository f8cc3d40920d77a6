/*
 * Names, lists and removes the Docker volumes that keep CI caches between runs. A volume's name is
 * derived from the server id, the repository id and a hash of repository name and cache path, so
 * the same cache is found again without a table. Whose volume it is comes from its labels, or from
 * its name when those are gone. Purging, pruning, rename cleanup and size limits each query the
 * engine first, then hold the repository's lock from volumeLocks_ while they delete.
 */
#include <fmt/format.h>
#include <openssl/sha.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/base64.hpp"
#include "ci/internal.hpp"
#include "ci/runner.hpp"

namespace vq::ci {

using nlohmann::json;

namespace {

// An integer field, or `otherwise` when it is missing or not an integer.
int64_t intField(const json& obj, const char* key, int64_t otherwise) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return otherwise;
    return it->get<int64_t>();
}

}  // namespace

std::string serverVolumePrefix(std::string_view serverID) {
    return fmt::format("{}{}-", cacheVolumePrefix, serverID);
}

std::string repoVolumePrefix(std::string_view serverID, int64_t repoID) {
    // Without the closing dash the prefix of repository 4 would also match the volumes of
    // repository 42.
    return fmt::format("{}{}-", serverVolumePrefix(serverID), repoID);
}

std::string cacheVolumeName(std::string_view serverID, int64_t repoID, std::string_view repoName,
                            std::string_view cachePath) {
    // The repository id, never reused, keeps a later repository of the same name out.
    std::string key = fmt::format("{}:{}", repoName, cachePath);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    std::string encoded = base64::RawUrlEncode(
        std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    // The 32 bytes of the digest encode to 43 characters, of which the 24 kept carry 144 bits. The
    // URL alphabet has no slash, so the name can stand in a request path as it is.
    return repoVolumePrefix(serverID, repoID) + encoded.substr(0, 24);
}

Result<std::unique_ptr<SemaphoreSlot>> Runner::lockRepoVolumes(const Context& ctx, int64_t repoID) {
    Semaphore* repoLock = nullptr;
    {
        std::lock_guard lock(volumeLocksMu_);
        // One slot per repository, made on first use. The mutex covers only this lookup; the wait
        // for the slot comes after it is released, so a busy repository does not hold up the
        // others. The pointer is used past the mutex, so entries must neither move nor be erased.
        repoLock = &volumeLocks_.try_emplace(repoID, 1).first->second;
    }
    auto held = std::make_unique<SemaphoreSlot>(*repoLock, ctx);
    // Passes on the error of a slot that was not obtained, so a returned slot is one that is held
    // until the caller drops it.
    TRY(held->Taken());
    return held;
}

Result<void> Runner::ensureVolume(const Context& ctx, const std::string& volume, int64_t repoID,
                                  const std::string& repoName, const std::string& cachePath) {
    // listCacheVolumes reads the repository name and id back from these labels. The id is written
    // as text because Docker's label values are strings.
    std::string body = json{
        {"Name", volume},
        {"Labels",
         {{"com.vellumquire.repo", repoName},
          {"com.vellumquire.repo-id", std::to_string(repoID)},
          {"com.vellumquire.cache-path", cachePath},
          {"com.vellumquire.server",
           ServerID()}}}}.dump();
    auto answer = TRY(doJSON(ctx, "POST", "/volumes/create", &body));
    if (answer.Status >= 300) {
        return Fail("failed to create volume {}: {} {}", volume, answer.Status,
                    trimmed(answer.Body));
    }
    return {};
}

Result<std::vector<cacheVolume>> Runner::listCacheVolumes(const Context& ctx) {
    // Every volume: those labelled for a repository, and those that lost their labels yet are
    // still this server's by their name.
    auto answer = TRY(doJSON(ctx, "GET", "/volumes"));
    if (answer.Status >= 300) return Fail("docker returned {} listing volumes", answer.Status);
    // With `false` the parser does not throw on bad input but returns a discarded value, tested
    // next.
    auto doc = json::parse(answer.Body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail("cannot decode the volume list");
    std::vector<cacheVolume> out;
    auto it = doc.find("Volumes");
    // A missing or null list means there are no volumes and is not an error.
    if (it == doc.end() || !it->is_array()) return out;
    const std::string ours = serverVolumePrefix(ServerID());
    for (const auto& v : *it) {
        if (!v.is_object()) continue;
        auto name = v.find("Name");
        if (name == v.end() || !name->is_string()) continue;
        const std::string& volume = name->get_ref<const std::string&>();
        // Null labels fail is_object below, which sends the volume on to the test by name.
        auto labels = v.value("Labels", json());
        if (labels.is_object() && labels.contains("com.vellumquire.repo")) {
            // A labelled volume that is not ours is dropped here, even if its name has our prefix.
            if (!ownedBy(labels, ServerID())) continue;
            out.push_back({volume, labels.value("com.vellumquire.repo", ""),
                           labels.value("com.vellumquire.repo-id", "")});
        } else if (HasPrefix(volume, ours)) {
            // After the server prefix comes `<repository id>-<hash>`: from `42-Ab3...` the id is
            // `42`. A first part that is not a number leaves the volume out. The repository name
            // cannot be recovered from the hash, so it stays empty.
            std::string_view rest = std::string_view(volume).substr(ours.size());
            auto id = rest.substr(0, rest.find('-'));
            if (!id.empty() && ParseInt64(id)) out.push_back({volume, "", std::string(id)});
        }
    }
    return out;
}

namespace {

bool ofRepo(const cacheVolume& v, int64_t repoID, std::string_view repoName) {
    // The name decides only when no id is known; otherwise a new repository would claim the caches
    // of an earlier one with the same name.
    if (v.repoID.empty()) return v.repo == repoName;
    return v.repoID == std::to_string(repoID);
}

}  // namespace

Result<std::vector<std::string>> Runner::listRepoVolumes(const Context& ctx, int64_t repoID,
                                                         const std::string& repoName) {
    std::vector<std::string> names;
    for (const auto& v : TRY(listCacheVolumes(ctx))) {
        if (ofRepo(v, repoID, repoName)) names.push_back(v.name);
    }
    return names;
}

// False stands for an engine that did not answer as well as for a refusal, such as a volume still
// mounted. The callers hold the repository's lock and simply leave such a volume in place.
bool Runner::removeVolume(const Context& ctx, const std::string& volume) {
    auto answer = doJSON(ctx, "DELETE", "/volumes/" + volume);
    return answer && answer->Status < 300;
}

Result<Runner::cachePurge> Runner::PurgeRepoCaches(const Context& ctx, int64_t repoID,
                                                   const std::string& repoName) {
    // Its callers wait for it: a request, a repository's deletion.
    auto [bounded, release] = WithTimeout(ctx, Limits.Purge);
    // Gives the timeout back on every way out, the early returns inside TRY included.
    Deferred released{[&] { release(); }};
    auto volumes = TRY(listRepoVolumes(bounded, repoID, repoName));
    auto held = TRY(lockRepoVolumes(bounded, repoID));
    cachePurge out;
    for (const auto& name : volumes) {
        auto answer = doJSON(bounded, "DELETE", "/volumes/" + name);
        // An engine that stopped answering would not answer for the others either: what it
        // kept is a failure to report, not a smaller count.
        if (!answer && bounded.Done()) return Fail(bounded.Err());
        // With time left, an unanswered delete counts neither as removed nor as in use, and the
        // next volume is still tried.
        if (!answer) continue;
        if (answer->Status < 300) {
            ++out.removed;
        } else if (answer->Status == 409) {
            // A running step has it mounted.
            ++out.inUse;
        }
    }
    return out;
}

void Runner::pruneStaleCaches(const Context& ctx, int64_t repoID, const std::string& repoName,
                              const std::vector<Cache>& caches) {
    // Holds the volume names the current config would use. With no caches configured it is empty,
    // and every volume of the repository is up for removal.
    std::set<std::string> keep;
    for (const auto& c : caches) {
        keep.insert(cacheVolumeName(ServerID(), repoID, repoName, c.Path));
    }
    auto listed = listRepoVolumes(ctx, repoID, repoName);
    if (!listed) return;
    auto held = lockRepoVolumes(ctx, repoID);
    if (!held) return;
    for (const auto& name : *listed) {
        if (!keep.count(name)) removeVolume(ctx, name);
    }
}

// The repository name is part of the hash, so after a rename runs use other volumes than before.
// The old ones are recognised by the same id with a different name label.
void Runner::dropRenamedCaches(const Context& ctx, int64_t repoID, const std::string& repoName) {
    auto listed = listCacheVolumes(ctx);
    if (!listed) return;
    auto held = lockRepoVolumes(ctx, repoID);
    if (!held) return;
    for (const auto& v : *listed) {
        // A volume still mounted by a run is refused by the engine and tried after the next.
        // One without labels names no repository: only a purge or the deletion takes it.
        if (v.repoID == std::to_string(repoID) && !v.repo.empty() && v.repo != repoName) {
            removeVolume(ctx, v.name);
        }
    }
}

std::vector<droppedCache> cachesOverLimit(std::string_view systemDF,
                                          const std::map<std::string, Cache>& capped) {
    std::vector<droppedCache> out;
    auto doc = json::parse(systemDF, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return out;
    auto volumes = doc.find("Volumes");
    if (volumes == doc.end() || !volumes->is_array()) return out;
    for (const auto& v : *volumes) {
        if (!v.is_object()) continue;
        auto name = v.find("Name");
        if (name == v.end() || !name->is_string()) continue;
        auto entry = capped.find(name->get<std::string>());
        if (entry == capped.end()) continue;
        auto usage = v.find("UsageData");
        if (usage == v.end() || !usage->is_object()) continue;
        // -1 stands for a figure that is missing or not an integer.
        auto size = intField(*usage, "Size", -1);
        auto refs = intField(*usage, "RefCount", -1);
        // An unknown size is left alone, and so is one exactly at the limit: with MaxSize 100, a
        // volume of 100 stays and one of 101 goes. An unknown reference count of -1 passes, which
        // leaves it to the engine to refuse a mounted volume.
        if (size < 0 || size <= entry->second.MaxSize || refs > 0) continue;
        out.push_back({entry->second.Path, size, entry->second.MaxSize});
    }
    return out;
}

std::vector<droppedCache> Runner::enforceCacheLimits(const Context& ctx, int64_t repoID,
                                                     const std::string& repoName,
                                                     const std::vector<Cache>& caches) {
    std::map<std::string, Cache> capped;
    for (const auto& c : caches) {
        // Keyed by volume name, to match the engine's answer. A MaxSize of 0 or less means no
        // limit.
        if (c.MaxSize > 0) capped[cacheVolumeName(ServerID(), repoID, repoName, c.Path)] = c;
    }
    // Without a limit to enforce, the engine is spared measuring its disk usage.
    if (capped.empty()) return {};
    auto answer = doJSON(ctx, "GET", "/system/df");
    if (!answer || answer->Status >= 300) return {};
    auto held = lockRepoVolumes(ctx, repoID);
    if (!held) return {};
    std::vector<droppedCache> dropped;
    for (auto& d : cachesOverLimit(answer->Body, capped)) {
        // The name is rebuilt from the path, as a droppedCache does not carry it. Only volumes
        // that were really removed are reported.
        if (removeVolume(ctx, cacheVolumeName(ServerID(), repoID, repoName, d.path))) {
            dropped.push_back(std::move(d));
        }
    }
    return dropped;
}

}  // namespace vq::ci
