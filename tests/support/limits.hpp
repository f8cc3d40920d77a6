// The built binary under a limit on its tasks (threads and processes together) and on its
// descriptors, as a service manager or a container sets them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "support/process.hpp"

namespace vq::testing {

// Raises this process's own descriptor limit to its hard limit, for the client ends of a
// flood; false when the hard limit is below `needed`.
bool RaiseOwnDescriptorLimit(int needed);

// The task limit is a pids control group of the server's own where this machine lets a test
// make one; elsewhere (a container without a writable hierarchy, CI) the stand-in a test build
// of the server reads, which refuses thread starts past the limit as the group would and
// counts as a task limit. Tasks 0: descriptors alone. Destroy it after the server has ended.
class LimitedBinary {
public:
    LimitedBinary(int tasks, int descriptors);
    ~LimitedBinary();
    LimitedBinary(const LimitedBinary&) = delete;
    LimitedBinary& operator=(const LimitedBinary&) = delete;

    // The program to start in place of Binary().
    const std::string& Path() const { return wrapper_; }
    // Variables to add to the server's environment.
    std::map<std::string, std::optional<std::string>> Env() const;
    // Which of the two limits the tasks: for the test's report.
    std::string How() const { return group_.empty() ? "VQ_TASK_LIMIT" : group_; }

private:
    TempDir dir_;
    int tasks_;
    std::string group_;  // the control group's directory, when one was made
    std::string wrapper_;
};

}  // namespace vq::testing
