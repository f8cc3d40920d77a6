/*
 * Builds the server's settings from environment variables. Load reads them through small helpers
 * that use a default for an unset or empty variable, then checks ports and fixed choices and
 * derives the public host and origin from BASE_URL. An unreadable number is merely logged and
 * replaced, while a bad choice or URL, or a port too large, makes Load fail. The order of reading
 * matters, since some defaults are built from earlier settings. The path methods place the
 * server's files under DataDir.
 */
#include "config/config.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/log.hpp"
#include "base/text.hpp"

namespace vq::config {
namespace {

std::string getenvOrEmpty(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy.
    const char* v = std::getenv(std::string(name).c_str());
    return v ? v : "";
}

Result<std::string> absolutePath(const std::string& path) {
    if (HasPrefix(path, "/")) return CleanPath(path);
    char buf[4096];
    if (::getcwd(buf, sizeof buf) == nullptr) {
        return Fail(Errorf("getwd: {}", ErrnoText(errno)));
    }
    // Fixing a relative path to the working directory now keeps it valid if that directory changes
    // later: `./data` started in `/srv` becomes `/srv/data`.
    return CleanPath(std::string(buf) + "/" + path);
}

}  // namespace

int64_t intEnv(std::string_view name, int64_t fallback, int64_t minimum) {
    std::string raw = getenvOrEmpty(name);
    if (raw.empty()) return fallback;
    auto value = ParseInt64(raw);
    if (!value) {
        Log("config: {}={} is not a number, using {}", name, Quote(raw), fallback);
        return fallback;
    }
    // A number below the minimum is raised to it, not replaced by the fallback:
    // CI_VM_MEMORY_MB=512 gives 1024, not 2048.
    return *value < minimum ? minimum : *value;
}

bool boolEnv(std::string_view name) {
    std::string raw = getenvOrEmpty(name);
    // Only an empty value, `0` and `false` mean off; a word such as `no` is logged and read as on.
    if (raw.empty() || raw == "0" || raw == "false") return false;
    if (raw != "1" && raw != "true") {
        Log("config: {}={} is not a boolean, reading it as true", name, Quote(raw));
    }
    return true;
}

std::string strEnv(std::string_view name, std::string_view fallback) {
    std::string raw = getenvOrEmpty(name);
    return raw.empty() ? std::string(fallback) : raw;
}

Result<Config> Load() {
    Config c;
    c.Port = intEnv("PORT", 3000, 1);
    c.OwnerDisplayName = strEnv("OWNER_DISPLAY_NAME", "Admin");
    // Has to come before SSH_HOST_KEY_PATH, whose default lies inside this directory.
    c.DataDir = TRY(absolutePath(strEnv("DATA_DIR", "./data")));
    c.SSHPort = intEnv("SSH_PORT", 2222, 1);
    c.BaseURL = strEnv("BASE_URL", fmt::format("http://localhost:{}", c.Port));
    c.RegistrationType = strEnv("REGISTRATION_TYPE", "enabled");
    c.RegisterQuestion = strEnv("REGISTER_QUESTION", "");
    c.MaxUploadBytes = intEnv("MAX_UPLOAD_BYTES", 10 << 20, 0);
    c.MaxUserUploadBytes = intEnv("MAX_USER_UPLOAD_BYTES", 2 << 20, 0);
    c.InlineMaxBytes = intEnv("INLINE_MAX_BYTES", 512 << 10, 0);
    c.MaxRenderBytes = intEnv("MAX_RENDER_BYTES", 10 << 20, 0);
    c.MaxRawDownloadBytes = intEnv("MAX_RAW_DOWNLOAD_BYTES", 0, 0);
    c.SSHDisabled = boolEnv("SSH_DISABLED");
    c.SSHHostKeyPath = strEnv("SSH_HOST_KEY_PATH", JoinPath({c.DataDir, "ssh_host_key"}));
    {
        std::string raw = getenvOrEmpty("SCANNED_REPO_PRIVATE");
        // boolEnv would read an unset variable as false; here unset means true, and only `0` or
        // `false` turns it off.
        c.ScannedRepoPrivate = !(raw == "0" || raw == "false");
    }
    c.TrustedProxy = boolEnv("TRUSTED_PROXY");
    c.RateLimitDisabled = boolEnv("RATE_LIMIT_DISABLED");
    c.CommitterName = strEnv("COMMITTER_NAME", c.OwnerDisplayName);
    c.ExtraAllowedSigners = strEnv("EXTRA_ALLOWED_SIGNERS_PATH", "");
    c.MaxTitleBytes = intEnv("MAX_TITLE_BYTES", 500, 0);
    c.MaxTextBodyBytes = intEnv("MAX_TEXT_BODY_BYTES", 100000, 0);
    c.MaxUsernameBytes = intEnv("MAX_USERNAME_BYTES", 64, 0);
    c.MaxPasswordBytes = intEnv("MAX_PASSWORD_BYTES", 1024, 0);
    c.CIDockerSocket = strEnv("CI_DOCKER_SOCKET", "");
    c.CIMaxHistory = intEnv("CI_MAX_HISTORY", 50, 1);
    c.CIDefaultTimeout = intEnv("CI_DEFAULT_TIMEOUT", 3600, 1);
    c.CIMaxConcurrent = intEnv("CI_MAX_CONCURRENT", 2, 1);
    c.CIMaxArtifactBytes = intEnv("CI_MAX_ARTIFACT_BYTES", int64_t{512} << 20, 1);
    c.CINetwork = strEnv("CI_NETWORK", "");
    c.CIVMImage = strEnv("CI_VM_IMAGE", "");
    c.CIVMCPUs = intEnv("CI_VM_CPUS", 2, 1);
    c.CIVMMemoryMB = intEnv("CI_VM_MEMORY_MB", 2048, 1024);
    c.CIVMDiskMB = intEnv("CI_VM_DISK_MB", 20480, 1024);
    // 4 << 30 is 4294967296, too large for a 32-bit int, so the shift is done in int64_t.
    c.CIMaxImageBytes = intEnv("CI_MAX_IMAGE_BYTES", int64_t{4} << 30, 1);
    c.RegistryPull = strEnv("REGISTRY_PULL", "admin");
    c.MaxConcurrentArchives = intEnv("MAX_CONCURRENT_ARCHIVE_JOBS", 2, 1);

    // A listener would take a port past the range modulo 65536 and listen somewhere else.
    for (const auto& [name, port] : {std::pair{"PORT", c.Port}, std::pair{"SSH_PORT", c.SSHPort}}) {
        // Only the upper end needs a test, as intEnv has already raised both ports to at least 1.
        if (port > 65535) return Fail("{} {} must be at most 65535", name, port);
    }
    if (c.RegistrationType != "enabled" && c.RegistrationType != "disabled" &&
        c.RegistrationType != "queue") {
        return Fail("REGISTRATION_TYPE {} must be enabled, disabled or queue", Quote(c.RegistrationType));
    }
    if (c.RegistryPull != "admin" && c.RegistryPull != "users" && c.RegistryPull != "public") {
        return Fail("REGISTRY_PULL {} must be admin, users or public", Quote(c.RegistryPull));
    }
    auto parsed = boost::urls::parse_uri_reference(c.BaseURL);
    // A URI reference may be relative: `localhost` alone parses as a path, so a successful parse
    // does not yet mean there is a host.
    if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
        return Fail("BASE_URL {} is not a valid URL", Quote(c.BaseURL));
    }
    const std::string scheme = ToLowerASCII(parsed->scheme());
    c.PublicHTTPS = scheme == "https";
    std::string host = ToLowerASCII(parsed->encoded_host_and_port());
    // Browsers leave the scheme's default port out of an origin, so it is dropped here to let the
    // two compare equal: https with `localhost:443` becomes `localhost`, while http keeps that
    // port. Cutting at the last colon leaves the colons of an IPv6 address alone.
    if ((scheme == "http" && HasSuffix(host, ":80")) || (scheme == "https" && HasSuffix(host, ":443"))) {
        host.resize(host.rfind(':'));
    }
    c.PublicHost = host;
    c.PublicOrigin = scheme + "://" + c.PublicHost;
    // `parsed` only views the characters of c.BaseURL, so what is needed from it is read before
    // the loop below shortens that string. With all defaults the result is `Admin@localhost`.
    c.CommitterEmail = strEnv("COMMITTER_EMAIL", c.OwnerDisplayName + "@" + std::string(parsed->host_address()));
    // Addresses are built as BaseURL + "/" + path: a trailing slash would double it, and
    // "http://host//r.git" is no repository.
    if (!parsed->has_query() && !parsed->has_fragment()) {
        while (c.BaseURL.ends_with('/')) c.BaseURL.pop_back();
    }
    return c;
}

std::string Config::DBPath() const { return JoinPath({DataDir, "vellumquire.db"}); }
std::string Config::ReposDir() const { return JoinPath({DataDir, "repos"}); }
std::string Config::AvatarsDir() const { return JoinPath({DataDir, "avatars"}); }
std::string Config::ReleasesDir() const { return JoinPath({DataDir, "releases"}); }
std::string Config::AllowedSignersPath() const { return JoinPath({DataDir, "allowed_signers"}); }
std::string Config::CIArtifactsDir() const { return JoinPath({DataDir, "ci", "artifacts"}); }
std::string Config::RegistryDir() const { return JoinPath({DataDir, "registry"}); }

bool Config::CanPullImages(bool signedIn) const {
    // Under `admin` this is false for everyone, signed in or not; an administrator's access has to
    // be decided by the caller.
    return RegistryPull == "public" || (RegistryPull == "users" && signedIn);
}

}  // namespace vq::config
