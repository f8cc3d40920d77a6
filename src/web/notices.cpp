/*
 * Signs the short messages that redirects carry in their query, and hands a message back only when
 * its signature fits. The key comes from the data directory and is created there when no usable
 * one exists. backTo adds the text and its MAC to the target page's address; on a later request
 * readNotice recomputes the MAC and drops the text on a mismatch. Both go through NoticeMAC with
 * the same NoticeKey, so a replaced key voids the notices signed before it.
 */
#include "web/notices.hpp"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/log.hpp"
#include "base/random.hpp"
#include "base/text.hpp"
#include "http/url.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"

namespace vq::web {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kMACBytes = 8;

// The whole file, or nothing when it is missing or not a key's length.
Result<std::string> readKey(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return std::string();
        return Fail(PathError("open", path, errno));
    }
    // One byte more than a key, so that a longer file fills 33 bytes and fails the length check
    // below instead of passing as its first 32.
    std::string key(kKeyBytes + 1, '\0');
    size_t filled = 0;
    while (filled < key.size()) {
        const ssize_t n = ::read(fd, key.data() + filled, key.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Saved first, since close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return Fail(PathError("read", path, err));
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    ::close(fd);
    if (filled != kKeyBytes) return std::string();
    key.resize(kKeyBytes);
    return key;
}

// A fresh key, written beside the file and renamed over it, so a crash leaves either no key or
// a whole one.
Result<std::string> writeKey(const std::string& path) {
    std::string key(kKeyBytes, '\0');
    FillRandom(key.data(), key.size());
    const std::string temp = path + ".tmp-" + RandomHex(8);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(PathError("open", temp, errno));
    // Synced before the rename, or the final name could reach the disk ahead of the bytes.
    const bool written =
        ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        // A failed rename's errno is still current here and must be read before unlink can change
        // it; a failed write's was saved before close.
        const int failure = written ? errno : err;
        ::unlink(temp.c_str());
        return Fail(PathError(written ? "rename" : "write", temp, failure));
    }
    return key;
}

}  // namespace

Result<std::string> LoadNoticeKey(const std::string& dataDir) {
    const std::string path = JoinPath({dataDir, kNoticeKeyFile});
    std::string key = TRY(readKey(path));
    // Only a missing or wrongly sized file gives an empty key. A read error has already returned
    // through TRY, so a key that is merely unreadable is not replaced.
    if (!key.empty()) return key;
    return writeKey(path);
}

std::string MustLoadNoticeKey(const std::string& dataDir) {
    auto key = LoadNoticeKey(dataDir);
    if (!key) LogFatal("notice key: {}", key.error());
    return std::move(*key);
}

std::string NoticeMAC(std::string_view key, std::string_view name, std::string_view text) {
    // The zero byte keeps "error" + "x" apart from "errorx" + "".
    std::string message;
    // The name is signed too, so a MAC made for "success" does not fit the same text under
    // "error".
    message.reserve(name.size() + 1 + text.size());
    message.append(name).push_back('\0');
    message.append(text);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), kMACBytes));
}

std::string noticeQuote(std::string_view text) {
    if (text.size() <= kMaxNoticeQuoteBytes) return "\"" + std::string(text) + "\"";
    // In range as an index, since the text is longer than the limit. With a three-byte character
    // at bytes 253 to 255, cut steps from 255 to 253 and the whole character is dropped.
    size_t cut = kMaxNoticeQuoteBytes;
    // Back over continuation bytes, at most three, to the start of the character the limit
    // falls in.
    for (int i = 0; i < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) --cut;
    return "\"" + std::string(text.substr(0, cut)) + "…\"";
}

std::string WithNotice(std::string_view key, std::string_view page, std::string_view name,
                       std::string_view text) {
    std::string url(page);
    url += page.find('?') == std::string_view::npos ? '?' : '&';
    url.append(name).append("=").append(http::queryEscape(text));
    // The MAC covers the text as it was before escaping.
    url.append("&").append(kNoticeMACParam).append("=").append(NoticeMAC(key, name, text));
    return url;
}

void Server::backTo(http::ResponseWriter& w, const http::Request& r, std::string_view page,
                    std::string_view key, std::string_view message) const {
    redirectTo(w, r, WithNotice(NoticeKey, page, key, message));
}

std::string Server::readNotice(http::Request& r, std::string_view key) const {
    std::string text = queryValue(r, key);
    if (text.empty()) return text;
    const std::string want = NoticeMAC(NoticeKey, key, text);
    const std::string mac = queryValue(r, kNoticeMACParam);
    // The lengths are compared first because CRYPTO_memcmp reads want.size() bytes from both
    // sides; its running time does not tell how many bytes matched.
    if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
        return std::string();
    }
    return text;
}

}  // namespace vq::web
