// Image builds in the build VM: the VM's files and the built-in image's name, the job handed
// to the build-VM container, and the expansion of tags and arguments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "ci/stream.hpp"

namespace vq::ci {

// A tar of the `vm` files: directories and files depth first, each directory's entries in
// name order, fixed modes and no times, so the same files always give the same bytes. Built
// once; every call gives the same bytes and error.
Result<std::string> vmContextTar();
// "localhost/vellumquire-buildvm:" and the first 12 hex digits of the tar's SHA-256.
Result<std::string> DefaultVMImage();

// "vellumquire-ci-" + run id + "-build".
std::string buildContainerName(std::string_view serverID, int64_t runID);

// `$NAME`, `${NAME}` and the one-character names ($1, $$, $@ ...) replaced by their values,
// the empty text for a name without one.
std::string expandVars(std::string_view text, const std::map<std::string, std::string>& vars);
// The tags to publish: expanded, empty and repeated ones dropped, each a valid image tag.
Result<std::vector<std::string>> expandTags(const std::vector<std::string>& tags,
                                            const std::map<std::string, std::string>& vars);

// The job description as a tar: the directories job/, job/args/ and job/secrets/ (0700), then
// the files (0600) in byte order of their paths.
Result<std::string> jobTar(const std::map<std::string, std::string>& files);

// Reads the engine's build answer, a sequence of JSON objects: `stream` texts go to
// `progress`, a non-empty `error` ends the build with that text.
Result<void> decodeBuildStream(Source& answer,
                               const std::function<void(std::string_view)>& progress);

namespace testing {
// The host device mapped at /dev/kvm in build-VM containers; empty for none.
void SetKVMDevice(std::string path);
// The files vmContextTar packs instead of the embedded ones (path relative to `vm`, content);
// nullopt to go back. Forgets the tar computed so far.
void SetVMFiles(std::optional<std::vector<std::pair<std::string, std::string>>> files);
}  // namespace testing

}  // namespace vq::ci
