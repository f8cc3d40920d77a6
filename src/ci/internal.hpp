// Small helpers the engine operations share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"
#include "ci/push.hpp"
#include "http/url.hpp"

namespace vq::ci {

// The test hooks of runner.hpp, called where a test observes or breaks a run.
void notifyPushHook(const std::string& repoName, const std::vector<PushUpdate>& updates);
void callRunHook(int64_t runID);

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

}  // namespace vq::ci
