/*
 * Builds the environment a run's commands see and keeps secret values out of the text a run shows.
 * Built-in names, pipeline defaults, overrides and secrets are laid over each other in that order,
 * and the secret values come back beside the list so that the caller can mask with them later.
 * Masking has two layers: one replaces whole values, the other builds on it for logs that may stop
 * in the middle of one. The Runner methods at the end fetch a repository's secrets from the
 * database.
 */
#include "ci/env.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "ci/output.hpp"
#include "ci/runner.hpp"
#include "ci/statements.hpp"
#include "db/db.hpp"

namespace vq::ci {
namespace {

// Names in the order they were first set, each with its last value.
class orderedEnv {
public:
    void set(const std::string& name, const std::string& value) {
        // Setting A, B and then A again lists A first with its later value, so no name appears
        // twice.
        auto [it, added] = values_.insert_or_assign(name, value);
        if (added) order_.push_back(name);
    }
    std::vector<std::string> list() const {
        std::vector<std::string> out;
        for (const auto& name : order_) out.push_back(name + "=" + values_.at(name));
        return out;
    }

private:
    std::map<std::string, std::string> values_;
    std::vector<std::string> order_;
};

// A value that cannot be told from the log's own blanks is no secret worth masking.
bool maskable(std::string_view value) {
    return !TrimSpace(value).empty();
}

}  // namespace

RunEnv buildEnvVars(int64_t runID, std::string_view repoName, std::string_view serverURL,
                    std::string_view registryHost, const Config& pipeline,
                    const std::map<std::string, std::string>& overrides, const runRow& run,
                    const std::vector<secret>& secrets) {
    orderedEnv env;
    const std::string& sha = run.CommitSha;
    env.set("CI", "true");
    env.set("CI_PIPELINE_ID", std::to_string(runID));
    env.set("CI_REPO_NAME", std::string(repoName));
    env.set("CI_SERVER_URL", std::string(serverURL));
    env.set("CI_TRIGGER_SOURCE", run.TriggerSource);
    env.set("CI_COMMIT_SHA", sha);
    // A sha shorter than eight characters is used whole, and an empty one gives an empty value.
    env.set("CI_COMMIT_SHORT_SHA", sha.substr(0, std::min<size_t>(8, sha.size())));
    env.set("CI_COMMIT_BRANCH", run.CommitBranch);
    env.set("CI_COMMIT_TAG", run.CommitTag);
    env.set("CI_COMMIT_REF_NAME", run.CommitTag.empty() ? run.CommitBranch : run.CommitTag);
    env.set("CI_REGISTRY", std::string(registryHost) + "/" + ToLowerASCII(repoName));
    for (const auto& name : pipeline.VariableOrder) {
        auto it = pipeline.Variables.find(name);
        // A variable with an empty default is left out, not set to blank; an override or a secret
        // can still bring the name in.
        if (it != pipeline.Variables.end() && !it->second.Default.empty()) {
            env.set(name, it->second.Default);
        }
    }
    for (const auto& [name, value] : overrides) env.set(name, value);
    RunEnv out;
    for (const auto& s : secrets) {
        // Set last, so a secret beats an override, a default or a built-in of the same name.
        env.set(s.name, s.value);
        out.secretValues.push_back(s.value);
    }
    out.env = env.list();
    return out;
}

std::map<std::string, std::string> buildVars(const std::vector<std::string>& env,
                                             const std::vector<secret>& secrets) {
    std::map<std::string, std::string> vars;
    for (const auto& entry : env) {
        auto eq = entry.find('=');
        if (eq == std::string::npos) {
            vars[entry] = "";
        } else {
            // Only the first "=" splits, so "A=b=c" gives A the value "b=c".
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
    }
    for (const auto& s : secrets) vars.erase(s.name);
    return vars;
}

std::string maskSecrets(std::string_view text, const std::vector<std::string>& values) {
    std::vector<std::string_view> ordered;
    for (const auto& v : values) {
        if (maskable(v)) ordered.push_back(v);
    }
    // With "abc" and "abcdef" both secret, taking the short one first would turn "abcdef" into
    // "[MASKED]def" and show the rest of the long one.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
    std::string out(text);
    for (auto v : ordered) {
        std::string next;
        size_t pos = 0;
        while (true) {
            auto hit = out.find(v, pos);
            if (hit == std::string::npos) break;
            next.append(out, pos, hit - pos);
            next += "[MASKED]";
            pos = hit + v.size();
        }
        // The values here are not empty, so pos is still 0 only when nothing was found.
        if (pos == 0) continue;
        next.append(out, pos);
        out = std::move(next);
    }
    return out;
}

std::string maskLog(std::string_view text, const std::vector<std::string>& values, bool partial) {
    bool truncated = HasSuffix(text, logTruncatedMarker);
    // Left on, the marker would hide a secret's beginning that stands right before it.
    if (truncated) text.remove_suffix(logTruncatedMarker.size());
    std::string out = maskSecrets(text, values);
    if (!partial && !truncated) return out;
    size_t cut = 0;
    for (const auto& v : values) {
        if (!maskable(v)) continue;
        // Looks for the longest end of the log that begins a secret. With the secret "hunter2" and
        // the log "pass hun", k falls from 6 to 3, where "hun" matches, and "pass " is left. The
        // size - 1 cannot wrap, because maskable values are not empty. Stopping at cut means that
        // a later value can only lengthen the cut.
        for (size_t k = std::min(v.size() - 1, out.size()); k > cut; --k) {
            if (std::string_view(out).substr(out.size() - k) == std::string_view(v).substr(0, k)) {
                cut = k;
                break;
            }
        }
    }
    out.resize(out.size() - cut);
    if (truncated) out += logTruncatedMarker;
    return out;
}

std::string Runner::maskForLog(const Context& ctx, int64_t runID, std::string_view text) {
    auto repoID = db_.QueryInt(ctx, sql::runRepoID, {runID});
    // When the run or its secrets cannot be read, the text is withheld instead of being returned
    // unmasked.
    if (!repoID || !*repoID) return "(not shown: the run's secrets cannot be read)";
    auto secrets = loadSecrets(ctx, **repoID);
    if (!secrets) return "(not shown: the run's secrets cannot be read)";
    std::vector<std::string> values;
    for (const auto& s : *secrets) values.push_back(s.value);
    return maskSecrets(text, values);
}

Result<std::vector<secret>> Runner::loadSecrets(const Context& ctx, int64_t repoID) {
    return db_.QueryAll(ctx, sql::repoSecrets, {repoID},
                        [](const db::RowScanner& r) -> Result<secret> {
                            secret s;
                            TRY(r.Scan(s.name, s.value));
                            return s;
                        });
}

}  // namespace vq::ci
