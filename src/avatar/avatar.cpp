#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "avatar/internal.hpp"
#include "base/admission.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"

namespace vq::avatar {

namespace {

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
    while (!data.empty()) {
        ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return Fail(PathError("write", path, errno));
        }
        data.remove_prefix(size_t(written));
    }
    return {};
}

// Writes `data` to a new file beside `path` and renames it over `path`: readers see the old
// picture or the new one, never a part, and a crash or a full disk leaves the old one in
// place. The temporary name cannot be taken for a picture since it does not end in ".png".
Result<void> replaceFile(const std::string& path, std::string_view data) {
    auto slash = path.rfind('/');
    std::string temporary = path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return Fail(PathError("open", temporary, errno));
    auto written = [&]() -> Result<void> {
        TRY(writeAll(fd, data, temporary));
        if (fchmod(fd, 0644) != 0) return Fail(PathError("chmod", temporary, errno));
        // On disk before the rename, or a crash could leave the new name on an empty file.
        if (fsync(fd) != 0) return Fail(PathError("sync", temporary, errno));
        return {};
    }();
    if (::close(fd) != 0 && written) written = Fail(PathError("close", temporary, errno));
    if (written && ::rename(temporary.c_str(), path.c_str()) != 0) {
        written = Fail(PathError("rename", temporary, errno));
    }
    if (!written) ::unlink(temporary.c_str());
    return written;
}

// Decodes running at once. The largest picture allowed may hold about 200 MB while it decodes
// (a progressive CMYK JPEG's coefficients beside the pixels), so two stay within half a
// gigabyte; uploads beyond wait their turn.
Admission& decodeSlots() {
    static Admission slots(SlotRule(2));
    return slots;
}

}  // namespace

std::string Path(std::string_view directory, int64_t id) {
    return JoinPath({directory, fmt::format("{}.png", id)});
}

Result<void> write(const std::string& directory, int64_t id, const Image& image) {
    TRY(MkdirAll(directory, 0755));
    auto png = TRY(encodePNG(image));
    return replaceFile(Path(directory, id), png);
}

Result<void> Save(const Context& ctx, const std::string& directory, int64_t id,
                  std::string_view data) {
    Image picture;
    {
        const auto slot = TRY(decodeSlots().Enter(ctx));
        picture = avatarOf(TRY(decodeUpload(ctx, data)));
    }
    return write(directory, id, picture);
}

Result<void> SaveDefault(const std::string& directory, int64_t id, std::string_view name) {
    return write(directory, id, Identicon(name));
}

std::optional<int64_t> ParseID(std::string_view parameter) {
    if (parameter.size() > 3 && HasSuffix(parameter, ".png")) {
        parameter.remove_suffix(4);
    }
    return ParseInt64(parameter);
}

Result<std::string> FileToServe(const std::string& directory, int64_t id,
                                const UserNameLookup& userName) {
    std::string path = Path(directory, id);
    struct stat status;
    if (::stat(path.c_str(), &status) == 0) return path;
    auto name = TRY(userName(id));
    if (!name) return Fail("no account {}", id);
    TRY(SaveDefault(directory, id, *name));
    return path;
}

int RemoveUnfinished(const std::string& directory) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return 0;
    int removed = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // The temporary names of replaceFile: "." + "<id>.png" + "." + six characters.
        if (!name.starts_with('.') || name.find(".png.") == std::string_view::npos) continue;
        if (::unlinkat(::dirfd(listing), entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(listing);
    return removed;
}

}  // namespace vq::avatar
