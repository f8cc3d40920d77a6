// Sets environment variables for the length of a test and restores them after.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

namespace vq::testing {

// Records a variable's earlier state before its first change and puts it back in the destructor.
// The environment belongs to the whole process, so other threads see these changes too.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) {
        for (const auto& [k, v] : vars) Set(k, v);
    }
    ~ScopedEnv() {
        for (const auto& [k, v] : saved_) {
            if (v) setenv(k.c_str(), v->c_str(), 1);
            else unsetenv(k.c_str());
        }
    }
    void Set(const std::string& name, const std::string& value) {
        Save(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void Unset(const std::string& name) {
        Save(name);
        unsetenv(name.c_str());
    }

private:
    void Save(const std::string& name) {
        // Only the first save counts: a variable that was 1, then set to 2 and to 3, goes back to
        // 1.
        if (saved_.count(name)) return;
        const char* old = std::getenv(name.c_str());
        // Copied, since a later setenv may invalidate getenv's pointer; nullopt marks a variable
        // to unset again.
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace vq::testing
