// The configuration: environment variables only, read once at start-up and shared
// read-only by every thread afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace vq::config {

struct Config {
    int64_t Port = 0;
    int64_t SSHPort = 0;
    std::string DataDir;
    std::string OwnerDisplayName;
    std::string BaseURL;
    bool PublicHTTPS = false;
    std::string PublicOrigin;
    std::string PublicHost;
    std::string RegistrationType;
    std::string RegisterQuestion;
    int64_t MaxUploadBytes = 0;
    int64_t MaxUserUploadBytes = 0;
    int64_t InlineMaxBytes = 0;
    int64_t MaxRenderBytes = 0;
    int64_t MaxRawDownloadBytes = 0;
    bool SSHDisabled = false;
    std::string SSHHostKeyPath;
    bool ScannedRepoPrivate = true;
    bool TrustedProxy = false;
    bool RateLimitDisabled = false;
    std::string CommitterName;
    std::string CommitterEmail;
    std::string ExtraAllowedSigners;
    int64_t MaxTitleBytes = 0;
    int64_t MaxTextBodyBytes = 0;
    int64_t MaxUsernameBytes = 0;
    int64_t MaxPasswordBytes = 0;
    std::string CIDockerSocket;
    int64_t CIMaxHistory = 0;
    int64_t CIDefaultTimeout = 0;
    int64_t CIMaxConcurrent = 0;
    int64_t CIMaxArtifactBytes = 0;
    std::string CINetwork;
    std::string CIVMImage;
    int64_t CIVMCPUs = 0;
    int64_t CIVMMemoryMB = 0;
    int64_t CIVMDiskMB = 0;
    int64_t CIMaxImageBytes = 0;
    std::string RegistryPull;
    int64_t MaxConcurrentArchives = 0;

    std::string DBPath() const;
    std::string ReposDir() const;
    std::string AvatarsDir() const;
    std::string ReleasesDir() const;
    std::string AllowedSignersPath() const;
    std::string CIArtifactsDir() const;
    std::string RegistryDir() const;

    // Whether a requester may pull images of a public repository; the administrator and
    // private repositories are decided by the caller first.
    bool CanPullImages(bool signedIn) const;
};

Result<Config> Load();

int64_t intEnv(std::string_view name, int64_t fallback, int64_t minimum);
bool boolEnv(std::string_view name);
std::string strEnv(std::string_view name, std::string_view fallback);

}  // namespace vq::config
