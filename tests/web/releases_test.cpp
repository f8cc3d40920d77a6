// The release pages' notes and counts, and the file handling of release creation.
#include "web/releases.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/log.hpp"
#include "config/config.hpp"
#include "support/process.hpp"
#include "web/fixture.hpp"
#include "web/views/releases.hpp"

namespace vq::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// These tests cover release uploads from the sent file name to the files on disk, the release list
// as HTML, and the start-up comparison of release rows with their directories. Small helpers build
// the inputs: uploads held in memory, list items with marker HTML, and published releases with or
// without a directory. The file tests work in temporary directories and the view tests need no
// server. The last test is one sequence, in which each stage starts from the directory state the
// stage before left behind.
std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

TEST(ReleaseFiles, SanitizeFilename) {
    // Sent name first, stored name second. In "My File (1).tar.gz" the space and both brackets
    // each turn into "_", giving "My_File__1_.tar.gz". Names that are empty or only dots would not
    // name a file, so they become "_", but a leading dot before other characters stays.
    const std::pair<std::string, std::string> cases[] = {
        {"My File (1).tar.gz", "My_File__1_.tar.gz"},
        {"../../x.bin", "x.bin"},
        {"dir/sub/", "sub"},
        {"..", "_"},
        {"...", "_"},
        {".", "_"},
        {"", "_"},
        {"///", "_"},
        {".hidden", ".hidden"},
        {"caf\xC3\xA9.txt", "caf_.txt"},         // one code point, one "_"
        {"\xF0\x9F\x9A\x80.bin", "_.bin"},       // four bytes, one code point
        {"bad\xFF\xFE.bin", "bad__.bin"},        // each invalid byte counts alone
        {"cut\xE2\x82", "cut__"},                // a truncated sequence too
        {"win\\path\\a.exe", "win_path_a.exe"},  // a backslash is no separator
        {"v1.0_final-2.zip", "v1.0_final-2.zip"},
        // Cut to the 255 bytes a file system holds, the extension kept.
        {std::string(255, 'n'), std::string(255, 'n')},
        {std::string(256, 'n'), std::string(255, 'n')},
        {std::string(300, 'n') + ".tar.gz", std::string(248, 'n') + ".tar.gz"},
        {std::string(300, 'n') + ".TAR.ZST", std::string(247, 'n') + ".TAR.ZST"},
        {std::string(300, 'n') + ".bin", std::string(251, 'n') + ".bin"},
        {repeat("\xE2\x82\xAC", 300) + ".txt", std::string(251, '_') + ".txt"},
        {"x." + std::string(300, 'e'), "x." + std::string(253, 'e')},
        {std::string(300, '.'), "_"},
    };
    // Characters are replaced before the length is cut: 300 three-byte signs shrink to 300
    // underscores, of which 251 fit beside ".txt". Double extensions survive whole, so ".tar.gz"
    // takes 7 bytes and leaves 248 for the stem. An extension too long to keep is cut itself, as
    // "x." with 253 of its 300 letters shows.
    for (const auto& [sent, stored] : cases) EXPECT_EQ(sanitizeFilename(sent), stored) << sent;
}

http::FormFile part(std::string name, std::string content) {
    http::FormFile file;
    file.filename = std::move(name);
    // Read before the content is moved away on the next line.
    file.size = static_cast<int64_t>(content.size());
    file.content = std::move(content);
    return file;
}

// Names are compared as they would be stored, after sanitizing, because that is where two files
// would overwrite each other.
TEST(ReleaseFiles, DuplicatesIgnoreEmptyParts) {
    EXPECT_TRUE(duplicateAssetName({part("a b.txt", "1"), part("a_b.txt", "2")}));
    EXPECT_TRUE(duplicateAssetName({part("x/c.txt", "1"), part("c.txt", "2")}));
    // An empty part is never written, so its name cannot clash.
    EXPECT_FALSE(duplicateAssetName({part("a b.txt", ""), part("a_b.txt", "2")}));
    EXPECT_FALSE(duplicateAssetName({part("a.txt", "1"), part("b.txt", "2")}));
    // The names differ only at byte 301, past the cut: both are stored as 251 letters and ".zip".
    EXPECT_TRUE(duplicateAssetName(
        {part(std::string(300, 'a') + "1.zip", "1"), part(std::string(300, 'a') + "2.zip", "2")}));
}

TEST(ReleaseFiles, WriteAssetsFromMemoryAndDisk) {
    vq::testing::TempDir dir;
    // Stands for an upload that was spooled to disk: the content stays empty, the bytes lie under
    // tempPath, and the size has to be set by hand.
    auto onDisk = part("big one.bin", "");
    onDisk.tempPath = dir / "multipart-1";
    vq::testing::WriteFile(onDisk.tempPath, std::string(3 << 20, 'z'));
    onDisk.size = 3 << 20;
    // Neither "release" nor "assets" exists yet, so the write has to create both levels.
    const std::string target = dir / "release/assets";
    auto written =
        writeReleaseAssets(target, {part("empty", ""), part("small.txt", "hello"), onDisk});
    ASSERT_TRUE(written) << written.error().Message();
    // The empty part is skipped and the others keep their order, so small.txt comes first. The
    // returned names are the sanitized ones, matching the files on disk.
    ASSERT_EQ(written->size(), 2u);
    EXPECT_EQ((*written)[0].Filename, "small.txt");
    EXPECT_EQ((*written)[0].Size, 5);
    EXPECT_EQ((*written)[1].Filename, "big_one.bin");
    EXPECT_EQ((*written)[1].Size, 3 << 20);
    EXPECT_EQ(vq::testing::ReadFile(target + "/big_one.bin"), std::string(3 << 20, 'z'));
    EXPECT_FALSE(std::filesystem::exists(target + "/empty"));

    // Nothing to write makes no directory.
    auto none = writeReleaseAssets(dir / "other", {part("empty", "")});
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(std::filesystem::exists(dir / "other"));
}

TEST(ReleaseFiles, WriteFailuresAreReported) {
    // A full device refuses the bytes.
    auto full = writeUpload("/dev/full", part("a", "bytes"));
    // On Linux this device opens normally and fails on writing, so the error has to be noticed
    // when the bytes go out, not at opening.
    ASSERT_FALSE(full);
    EXPECT_THAT(full.error().Message(), HasSubstr("/dev/full"));
    vq::testing::TempDir dir;
    // The size promises ten bytes, but the file that should hold them does not exist.
    auto gone = part("a", "");
    gone.tempPath = dir / "vanished";
    gone.size = 10;
    EXPECT_FALSE(writeUpload(dir / "out", gone));
    // A single upload does not create missing parent directories; writeReleaseAssets does that.
    EXPECT_FALSE(writeUpload(dir / "no/such/dir/out", part("a", "x")));
}

}  // namespace

namespace views {
namespace {

std::string listPage(const std::vector<ReleaseListItem>& items, const db::SessionUser* viewer) {
    config::Config cfg;
    db::Repo repo;
    repo.Name = "proj";
    html::Builder b;
    ReleaseList(b, cfg, viewer, repo, items, 1, 1, "/proj/releases?page={page}");
    return b.Take();
}

// Empty notes leave the release's own field unset instead of storing an empty string. The HTML is
// a marker built from the id, unrelated to the notes, so a test can tell which of the two the page
// used.
ReleaseListItem item(int64_t id, std::string notes, int64_t assets = 0) {
    ReleaseListItem it;
    it.Release.ID = id;
    it.Release.Name = "R" + std::to_string(id);
    it.Release.CreatedAt = "2024-03-05T10:00:00.000Z";
    if (!notes.empty()) it.Release.Notes = notes;
    it.AssetCount = assets;
    it.NotesPlain = notes;
    it.NotesHTML = html::TrustedHTML("<p>html of " + std::to_string(id) + "</p>");
    return it;
}

TEST(ReleaseViews, LongNotesCollapse) {
    // Counted by line breaks: this text has four of them and stays open, while a fifth collapses
    // it. Length is a second, separate limit, with 320 characters still open and 321 collapsed.
    const std::string fourLines = "a\nb\nc\nd\ne";
    const struct {
        std::string notes;
        bool collapsed;
    } cases[] = {
        {fourLines, false},
        {fourLines + "\nf", true},
        {std::string(320, 'x'), false},
        {std::string(321, 'x'), true},
    };
    for (const auto& c : cases) {
        const std::string page = listPage({item(1, c.notes)}, nullptr);
        EXPECT_THAT(page, HasSubstr("<p>html of 1</p>"));
        EXPECT_EQ(page.find("notes-expand") != std::string::npos, c.collapsed) << c.notes;
    }
    // Without notes the whole section is left out, although the item still carries HTML for them.
    const std::string none = listPage({item(2, "")}, nullptr);
    EXPECT_THAT(none, Not(HasSubstr("release-notes-section")));
}

TEST(ReleaseViews, CountsAndAdminControls) {
    const db::SessionUser admin{1, "admin", true, 0, ""};
    // The three items give counts of 2, 1 and 0, which covers the plural, the singular and the
    // case where no count is shown.
    auto tagged = item(3, "", 2);
    tagged.Release.TagName = "v1.0";
    tagged.TagRev = "v1.0";
    tagged.Release.IncludeSourceCode = true;
    const std::string page = listPage({item(1, "", 1), item(2, "", 0), tagged}, &admin);
    EXPECT_THAT(page, HasSubstr("<span>1 asset</span>"));
    EXPECT_THAT(page, HasSubstr("<span>2 assets</span>"));
    EXPECT_THAT(page, Not(HasSubstr("0 assets")));
    EXPECT_THAT(page, HasSubstr("<span>source archives</span>"));
    EXPECT_THAT(page, HasSubstr("href=\"/proj/tree/v1.0\""));
    EXPECT_THAT(page, HasSubstr("New release"));
    EXPECT_THAT(listPage({}, nullptr), HasSubstr("No releases yet."));
    EXPECT_THAT(listPage({}, nullptr), Not(HasSubstr("New release")));
}

}  // namespace
}  // namespace views
}  // namespace vq::web

namespace vq::web {
namespace {

// Start-up reconciliation where the releases directory cannot be trusted: rows are only ever
// deleted on a clear "does not exist" with other release directories still there.
class SyncReleasesTest : public testing::WebTest {
protected:
    SyncReleasesTest() {
        // The sink holds a pointer to this fixture and collects every line for the tests to
        // search.
        SetLogSink([this](std::string_view line) { logs += std::string(line) + "\n"; });
        repoID = db->CreateRepo(ctx, "proj", std::nullopt, false, "main", db::NowISO())->ID;
    }
    // Runs before the members are destroyed, so no log line can reach `logs` after it is gone.
    ~SyncReleasesTest() override { SetLogSink(nullptr); }

    // A release that keeps files (an asset row), and its directory unless `withDir` is false.
    int64_t release(bool withDir = true) {
        // Publishing adds the asset row that marks the release as one with files. The asset itself
        // is never written; only the directories are made.
        const int64_t id =
            *db->CreateRelease(ctx, repoID, std::nullopt, "R", std::nullopt, false, db::NowISO());
        EXPECT_TRUE(db->PublishRelease(ctx, id, {{"a.bin", 1}}, db::NowISO()));
        if (withDir) std::filesystem::create_directories(server->releaseDir(id) + "/assets");
        return id;
    }
    // The outer result is the query's success, the inner one its value; a COUNT query returns a
    // row even for an empty table.
    int64_t rows() { return **db->QueryInt(ctx, "SELECT COUNT(*) FROM releases", {}); }

    int64_t repoID = 0;
    // Never cleared between stages, so each stage has to expect a message that differs from the
    // earlier ones in its count or its reason.
    std::string logs;
};

TEST_F(SyncReleasesTest, KeepsRowsWhenTheDirectoryCannotBeTrusted) {
    const int64_t present = release();
    // Made without a directory so that its path is free for a link that points to itself.
    // Following the link fails with a loop error, which is not the same answer as "does not
    // exist".
    const int64_t loop = release(false);
    // A lookup that fails for another reason than a missing entry.
    std::filesystem::create_symlink(std::to_string(loop), server->releaseDir(loop));
    ASSERT_TRUE(server->SyncReleases(ctx));
    EXPECT_EQ(rows(), 2);
    EXPECT_THAT(logs, HasSubstr("Kept 1 release record(s) whose directory could not be examined"));
    // The odd entry is left on disk too, not just its row.
    EXPECT_TRUE(std::filesystem::is_symlink(server->releaseDir(loop)));

    // The releases directory is a file: no release directory can be examined.
    std::filesystem::remove_all(cfg.ReleasesDir());
    // Looking below a plain file fails because the parent is no directory. This counts as "could
    // not be examined", so both rows stay.
    vq::testing::WriteFile(cfg.ReleasesDir(), "not a directory");
    ASSERT_TRUE(server->SyncReleases(ctx));
    EXPECT_EQ(rows(), 2);
    EXPECT_THAT(logs, HasSubstr("Kept 2 release record(s) whose directory could not be examined"));

    // It is not there at all: nothing is deleted, however it looks.
    std::filesystem::remove(cfg.ReleasesDir());
    ASSERT_TRUE(server->SyncReleases(ctx));
    EXPECT_EQ(rows(), 2);
    EXPECT_THAT(logs, HasSubstr("Kept 2 release record(s) without a directory: the releases "
                                "directory could not be listed"));

    // Listed, but empty: the volume may be away.
    std::filesystem::create_directories(cfg.ReleasesDir());
    // Both directories are clearly missing now, but nothing else is there to show that the right
    // volume is mounted.
    ASSERT_TRUE(server->SyncReleases(ctx));
    EXPECT_EQ(rows(), 2);
    EXPECT_THAT(logs, HasSubstr("Kept 2 release record(s) without a directory: no release "
                                "directory is present"));

    // With one release directory back, the one still missing is stale.
    std::filesystem::create_directories(server->releaseDir(present));
    // The directory of `present` is the evidence the stage before lacked, so the other row may go
    // and one remains.
    ASSERT_TRUE(server->SyncReleases(ctx));
    EXPECT_EQ(rows(), 1);
    EXPECT_THAT(logs, HasSubstr("Removed 1 stale release record(s)"));
}

}  // namespace
}  // namespace vq::web
