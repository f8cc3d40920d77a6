/*
 * Prepares the data directories, the SSH host key and the allowed signers file that names the keys
 * accepted for git signatures. EnsureSigningSetup can run at each start: it keeps a host key that
 * is already there and writes the signers file anew from the public key and the optional extra
 * file. If the public key cannot be read, it logs this and succeeds, leaving the signers file as
 * it was.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "gitcmd/git.hpp"
#include "gitcmd/internal.hpp"
#include "proc/process.hpp"

namespace vq::gitcmd {

namespace {

std::optional<std::string> ReadWholeFile(const std::string& path) {
    // An empty file gives an empty string; nullopt is kept for one that cannot be opened or read.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return content.str();
}

// The host of the public address, without port and without an IPv6 address's brackets.
std::string PublicHostName(const std::string& baseURL) {
    // An address that does not parse gives an empty host, and so does a bare host name, which
    // parses as a path.
    auto url = boost::urls::parse_uri_reference(baseURL);
    if (!url) return "";
    return std::string(url->host_address());
}

// The mode applies only when the file is created; an existing file keeps its permissions.
Result<void> WriteWholeFile(const std::string& path, std::string_view data, mode_t mode) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return Fail(PathError("open", path, errno));
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, because close may overwrite errno.
            int failure = errno;
            ::close(fd);
            return Fail(PathError("write", path, failure));
        }
        // write may take less than it was given: of 100 bytes with 60 written, the last 40 go
        // round again.
        data.remove_prefix(static_cast<size_t>(n));
    }
    // Some filesystems report a failed write only at close.
    if (::close(fd) != 0) return Fail(PathError("close", path, errno));
    return {};
}

}  // namespace

Result<void> Git::EnsureSigningSetup() {
    TRY(MkdirAll(cfg_.DataDir, 0700));
    TRY(MkdirAll(cfg_.ReposDir(), 0700));
    std::string host = PublicHostName(cfg_.BaseURL);
    const std::string& key = cfg_.SSHHostKeyPath;

    struct stat info {};
    if (::stat(key.c_str(), &info) != 0) {
        proc::Command keygen{
            "ssh-keygen", {"-t", "ed25519", "-N", "", "-f", key, "-C", host}, std::nullopt, {}};
        auto result = proc::Run(Context::Background(), keygen);
        if (result.error) {
            return Fail(Error::Wrapped(
                fmt::format("ssh-keygen: {}: {}", result.error.Message(), result.out + result.err),
                result.error));
        }
        vq::Log("Generated SSH host key at {}", key);
    }

    std::string publicPath = key + ".pub";
    auto publicKey = ReadWholeFile(publicPath);
    if (!publicKey) {
        vq::Log("Could not read SSH public key at {}", publicPath);
        return {};
    }
    std::string pub(TrimSpace(*publicKey));
    auto parts = Fields(pub);
    // The third field is the key's comment, set from the host when the key was generated. A
    // mismatch is only worth a warning, as the comment plays no part in verification.
    if (parts.size() >= 3 && parts[2] != host) {
        vq::Log("Warning: SSH host key comment {} does not match hostname {}", Quote(parts[2]),
                Quote(host));
    }

    // "*" accepts the key for any signer identity, and the namespace limits it to signatures made
    // for git.
    std::string text = "* namespaces=\"git\" " + pub + "\n";
    if (!cfg_.ExtraAllowedSigners.empty()) {
        auto extra = ReadWholeFile(cfg_.ExtraAllowedSigners);
        if (!extra) {
            vq::Log("Could not read EXTRA_ALLOWED_SIGNERS_PATH: {}", cfg_.ExtraAllowedSigners);
        } else {
            while (!extra->empty() && extra->back() == '\n') extra->pop_back();
            // With its trailing newlines stripped and one added, the extra text ends in a single
            // line break.
            text += *extra + "\n";
        }
    }
    return WriteWholeFile(cfg_.AllowedSignersPath(), text, 0600);
}

}  // namespace vq::gitcmd
