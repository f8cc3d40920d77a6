/*
 * Exercises the files behind the avatars on a real file system: how an account's id becomes a
 * path, how a picture is written, and how a request finds its file. Each test that writes works in
 * its own temporary directory and compares the stored bytes with a freshly encoded identicon. The
 * serving tests pass a lambda as the account lookup, which lets them count calls, supply a name or
 * inject an error.
 */
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "avatar/internal.hpp"
#include "support/process.hpp"

namespace vq::avatar {
namespace {

using vq::testing::ReadFile;
using vq::testing::TempDir;

// Sorted because readdir promises no order. A directory that cannot be opened gives an empty list,
// the same as an empty one.
std::vector<std::string> entries(const std::string& directory) {
    std::vector<std::string> names;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

std::string identiconFile(std::string_view name) {
    return encodePNG(Identicon(name)).value();
}

TEST(Store, PathIsTheDecimalIdWithPNGEnding) {
    EXPECT_EQ(Path("/srv/data/avatars", 7), "/srv/data/avatars/7.png");
    EXPECT_EQ(Path("/srv/data/avatars/", 1234567890123), "/srv/data/avatars/1234567890123.png");
    EXPECT_EQ(Path("avatars", -3), "avatars/-3.png");
}

TEST(Store, SaveDefaultCreatesTheDirectoryAndReplacesTheFileWhole) {
    TempDir dir;
    // Neither "data" nor "avatars" exists yet, so both levels have to be created.
    std::string directory = dir / "data/avatars";
    ASSERT_TRUE(SaveDefault(directory, 7, "alice"));
    EXPECT_EQ(ReadFile(Path(directory, 7)), identiconFile("alice"));
    struct stat status;
    ASSERT_EQ(stat(Path(directory, 7).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0644u);
    ASSERT_EQ(stat(directory.c_str(), &status), 0);
    EXPECT_EQ(
        status.st_mode & 0777, 0755u & ~[] {
            // The mask can only be read by setting it, so it is put back at once. The directory
            // follows the umask, while the file above is expected to be exactly 0644.
            mode_t m = umask(0);
            umask(m);
            return m;
        }());

    ASSERT_TRUE(SaveDefault(directory, 7, "bob"));
    EXPECT_EQ(ReadFile(Path(directory, 7)), identiconFile("bob"));
    EXPECT_EQ(entries(directory), std::vector<std::string>{"7.png"}) << "no temporary file left";
}

TEST(Store, AFailedWriteLeavesTheOldPictureWhole) {
    TempDir dir;
    ASSERT_TRUE(SaveDefault(dir.Path(), 7, "alice"));
    std::string before = ReadFile(Path(dir.Path(), 7));

    // A child whose files may not grow past 100 bytes: the disk is full halfway through.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Passing the limit raises SIGXFSZ, which kills the process by default. Once ignored, the
        // write fails with EFBIG instead and SaveDefault can report it.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100, 100};
        setrlimit(RLIMIT_FSIZE, &limit);
        auto saved = SaveDefault(dir.Path(), 7, "bob");
        bool reported =
            !saved && saved.error().Message().find("file too large") != std::string::npos;
        // _exit skips destructors and exit handlers, so the child does not run the clean-up of
        // objects it shares with the parent, such as dir. The exit status is its only report.
        _exit(reported ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failure is reported";
    EXPECT_EQ(ReadFile(Path(dir.Path(), 7)), before);
    EXPECT_EQ(entries(dir.Path()), std::vector<std::string>{"7.png"});
}

TEST(Store, AnUnusableDirectoryIsAnError) {
    TempDir dir;
    vq::testing::WriteFile(dir / "avatars", "a file where the directory should be");
    EXPECT_FALSE(SaveDefault(dir / "avatars", 1, "alice"));
    // The upload is a valid PNG, so the refusal comes from the directory and not from decoding.
    EXPECT_FALSE(
        Save(Context::Background(), dir / "avatars", 1, encodePNG(Identicon("x")).value()));
}

TEST(Serve, RouteParameterNamesTheAccount) {
    struct Case {
        std::string_view parameter;
        std::optional<int64_t> id;
    };
    // An optional sign, decimal digits and at most one lower-case ".png" are accepted. The last
    // case is INT64_MAX + 1, which must be refused rather than wrapped or clamped.
    for (auto [parameter, id] : {
             Case{"7.png", 7},
             Case{"7", 7},
             Case{"+7", 7},
             Case{"+7.png", 7},
             Case{"-3.png", -3},
             Case{"9223372036854775807.png", INT64_MAX},
             Case{".png", std::nullopt},
             Case{"png", std::nullopt},
             Case{"", std::nullopt},
             Case{"7.png.png", std::nullopt},
             Case{"7.PNG", std::nullopt},
             Case{"7.jpg", std::nullopt},
             Case{" 7", std::nullopt},
             Case{"0x7", std::nullopt},
             Case{"9223372036854775808", std::nullopt},
         }) {
        EXPECT_EQ(ParseID(parameter), id) << parameter;
    }
}

TEST(Serve, StoredFilesAreSentWithoutAskingForTheAccount) {
    TempDir dir;
    ASSERT_TRUE(SaveDefault(dir.Path(), 7, "alice"));
    int lookups = 0;
    auto path = FileToServe(dir.Path(), 7, [&](int64_t) -> Result<std::optional<std::string>> {
        ++lookups;
        return std::nullopt;
    });
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, Path(dir.Path(), 7));
    EXPECT_EQ(lookups, 0);
}

TEST(Serve, AMissingFileIsRegeneratedFromTheCurrentName) {
    TempDir dir;
    // The directory is missing as well as the file, so serving has to create both before it
    // returns the path.
    std::string directory = dir / "avatars";
    auto path = FileToServe(directory, 7, [](int64_t id) -> Result<std::optional<std::string>> {
        EXPECT_EQ(id, 7);
        return std::optional<std::string>("carol");
    });
    ASSERT_TRUE(path) << path.error().Message();
    EXPECT_EQ(ReadFile(*path), identiconFile("carol"));
}

TEST(Serve, NothingIsServedWithoutAnAccountOrAFile) {
    TempDir dir;
    const Error databaseDown("database is locked");
    auto noAccount = FileToServe(
        dir.Path(), 8, [](int64_t) -> Result<std::optional<std::string>> { return std::nullopt; });
    EXPECT_FALSE(noAccount);
    auto failed = FileToServe(dir.Path(), 8, [&](int64_t) -> Result<std::optional<std::string>> {
        return Fail(databaseDown);
    });
    ASSERT_FALSE(failed);
    // The lookup's own error must remain recognisable to the caller, unlike a plain "no such
    // account".
    EXPECT_TRUE(Is(failed.error(), databaseDown));
    EXPECT_TRUE(entries(dir.Path()).empty());

    // Created after the check for an empty directory, which it would otherwise upset. Here the
    // account is found, but a regular file stands where the directory should be.
    vq::testing::WriteFile(dir / "blocked", "");
    auto unwritable =
        FileToServe(dir / "blocked", 8, [](int64_t) -> Result<std::optional<std::string>> {
            return std::optional<std::string>("dave");
        });
    EXPECT_FALSE(unwritable);
}

}  // namespace
}  // namespace vq::avatar
