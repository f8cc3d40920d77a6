// Small helpers the engine operations share.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "ci/push.hpp"
#include "http/url.hpp"

namespace vq::ci {

// The test hooks of runner.hpp, called where a test observes or breaks a run.
void notifyPushHook(const std::string& repoName, const std::vector<PushUpdate>& updates);
void callRunHook(int64_t runID);
void callCreateHook(const std::string& name);

// A URL query component with blanks as "+".
inline std::string q(std::string_view text) {
    std::string escaped = http::queryEscape(text);
    std::string out;
    out.reserve(escaped.size());
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped.compare(i, 3, "%20") == 0) {
            out += '+';
            i += 2;
        } else {
            out += escaped[i];
        }
    }
    return out;
}

inline std::string trimmed(std::string_view body) {
    return std::string(TrimSpace(body));
}

// The `message` of an engine's error answer, else the answer trimmed.
inline std::string engineMessage(const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_object()) {
        auto it = doc.find("message");
        if (it != doc.end() && it->is_string()) return it->get<std::string>();
    }
    return trimmed(body);
}

// The `Id` of a creation answer.
inline Result<std::string> decodeID(const std::string& body) {
    auto doc = nlohmann::json::parse(body, nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return Fail("cannot decode the engine's answer");
    auto it = doc.find("Id");
    if (it == doc.end() || !it->is_string()) return Fail("the engine's answer has no Id");
    return it->get<std::string>();
}

// Runs `f` when the scope ends.
template <class F>
struct Deferred {
    F f;
    ~Deferred() { f(); }
};
template <class F>
Deferred(F) -> Deferred<F>;

}  // namespace vq::ci
