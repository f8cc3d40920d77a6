/*
 * Follows releases through their two stages: CreateRelease stores a row that reserves its tag but
 * stays out of the listings, and PublishRelease adds the assets and makes it visible. The
 * fixture's Create runs both stages, so tests about finished releases use it, and tests about
 * half-made or refused ones call CreateRelease directly. The rest checks paging, rollback of a
 * failed publish, and the lists of ids that tell which releases exist and which should have a
 * directory.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "family_fixture.hpp"

namespace vq::db {
namespace {

class ReleaseQueriesTest : public testing::FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        repo = AddRepo("tool");
        other = AddRepo("other");
    }

    // Creates a release and publishes it at once with no assets, so it shows up in counts and
    // lists. Tests that want files publish the same id again. A failed creation is reported and
    // gives 0, because ASSERT cannot be used in a function that returns a value.
    int64_t Create(int64_t repoID, std::optional<std::string_view> tag, bool source = false) {
        auto id = db->CreateRelease(bg, repoID, tag, "name", std::nullopt, source, "now");
        EXPECT_TRUE(id) << id.error().Message();
        if (id) {
            EXPECT_TRUE(db->PublishRelease(bg, *id, {}, "now"));
        }
        return id.value_or(0);
    }

    int64_t repo = 0, other = 0;
};

std::vector<int64_t> sorted(std::vector<int64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
}

TEST_F(ReleaseQueriesTest, OneReleasePerTagAnyNumberWithout) {
    int64_t tagged = Create(repo, "v1.0");
    Create(repo, std::nullopt);
    Create(repo, std::nullopt);
    Create(other, "v1.0");
    // Calls CreateRelease directly, since Create would report the expected refusal as a test
    // failure.
    auto dup = db->CreateRelease(bg, repo, "v1.0", "again", std::nullopt, false, "now");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolation(dup.error())) << dup.error().Message();
    // One tagged and two untagged releases. The refused duplicate left no row, and the other
    // repository's v1.0 is not counted.
    EXPECT_EQ(*db->CountReleases(bg, repo), 3);
    EXPECT_TRUE(*db->ReleaseExistsForTag(bg, repo, "v1.0"));
    EXPECT_FALSE(*db->ReleaseExistsForTag(bg, repo, "v2.0"));

    auto tags = db->ReleaseTags(bg, repo);
    ASSERT_TRUE(tags);
    // Releases without a tag are left out of this list, so one of the three remains.
    ASSERT_EQ(tags->size(), 1u);
    EXPECT_EQ((*tags)[0].ID, tagged);
    EXPECT_EQ((*tags)[0].TagName, "v1.0");

    auto found = db->ReleaseInRepo(bg, repo, tagged);
    ASSERT_TRUE(found && *found);
    EXPECT_EQ((*found)->TagName, "v1.0");
    EXPECT_FALSE((*found)->Notes);
    EXPECT_FALSE((*found)->IncludeSourceCode);
    // The id exists, but asking through the wrong repository finds nothing.
    EXPECT_FALSE(db->ReleaseInRepo(bg, other, tagged)->has_value());
}

TEST_F(ReleaseQueriesTest, ListPagesNewestFirst) {
    std::vector<int64_t> ids;
    // The 25 releases carry the same time text, so the time alone cannot put them in order.
    for (int i = 0; i < 25; ++i) ids.push_back(Create(repo, std::nullopt));
    auto page1 = db->ListReleases(bg, repo, 20, 0);
    ASSERT_TRUE(page1) << page1.error().Message();
    ASSERT_EQ(page1->size(), 20u);
    EXPECT_EQ(page1->front().ID, ids[24]);
    auto page2 = db->ListReleases(bg, repo, 20, 20);
    ASSERT_EQ(page2->size(), 5u);
    // Skipping 20 passes ids[24] down to ids[5], which leaves ids[4] to ids[0].
    EXPECT_EQ(page2->front().ID, ids[4]) << "page 2 starts at the 21st newest";
    EXPECT_TRUE(db->ListReleases(bg, other, 20, 0)->empty());
}

TEST_F(ReleaseQueriesTest, AssetsAllOrNothing) {
    int64_t none = Create(repo, "a");
    int64_t one = Create(repo, "b");
    int64_t three = Create(repo, "c");
    ASSERT_TRUE(db->PublishRelease(bg, one, {{"App.tar.gz", 10}}, "now"));
    ASSERT_TRUE(db->PublishRelease(bg, three, {{"x", 1}, {"y", 2}, {"z", 3}}, "now"));

    auto counts = db->AssetCounts(bg, {none, one, three});
    ASSERT_TRUE(counts);
    // A release without assets has no entry in the map, so a caller must read a missing id as
    // zero.
    EXPECT_EQ(*counts, (std::map<int64_t, int64_t>{{one, 1}, {three, 3}}));
    // With no ids to ask about, the result is an empty map even when Ended() is passed in place of
    // bg.
    EXPECT_TRUE(db->AssetCounts(Ended(), {})->empty());

    auto assets = db->ListReleaseAssets(bg, three);
    ASSERT_EQ(assets->size(), 3u);
    EXPECT_EQ((*assets)[0].Filename, "x");
    EXPECT_EQ((*assets)[2].Size, 3);
    EXPECT_EQ((*assets)[2].CreatedAt, "now");

    EXPECT_TRUE(db->ReleaseAssetByFilename(bg, one, "App.tar.gz")->has_value());
    EXPECT_FALSE(db->ReleaseAssetByFilename(bg, one, "app.tar.gz")->has_value());
    EXPECT_FALSE(db->ReleaseAssetByFilename(bg, three, "App.tar.gz")->has_value());

    // The second of three inserts fails: none of the call's rows stays.
    ASSERT_TRUE(db->Exec(bg,
                         "CREATE TEMP TRIGGER refuse_bad BEFORE INSERT ON release_assets "
                         "WHEN NEW.filename = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    auto failed = db->PublishRelease(bg, none, {{"good", 1}, {"bad", 2}, {"later", 3}}, "now");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().Message(), "refused");
    EXPECT_TRUE(db->ListReleaseAssets(bg, none)->empty());

    ASSERT_TRUE(db->DeleteRelease(bg, three));
    // The remaining row is App.tar.gz, which belongs to the release that was not deleted.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM release_assets"), 1) << "assets go with their release";
}

TEST_F(ReleaseQueriesTest, UnfinishedReleasesStayHiddenButHoldTheirTag) {
    auto started = db->CreateRelease(bg, repo, "v1", "name", std::nullopt, true, "now");
    auto tagged = db->CreateRelease(bg, repo, "v2", "name", std::nullopt, false, "now");
    auto untagged = db->CreateRelease(bg, other, std::nullopt, "name", std::nullopt, false, "now");
    ASSERT_TRUE(started && tagged && untagged);
    // Noting that the tag was made changes TagMade and nothing else here: the release is still
    // hidden and still listed as unfinished.
    ASSERT_TRUE(db->MarkReleaseTagged(bg, *tagged));

    EXPECT_EQ(*db->CountReleases(bg, repo), 0);
    EXPECT_TRUE(db->ListReleases(bg, repo, 20, 0)->empty());
    EXPECT_FALSE(db->ReleaseInRepo(bg, repo, *started)->has_value());
    EXPECT_TRUE(db->ReleaseTags(bg, repo)->empty());
    EXPECT_TRUE(*db->ReleaseExistsForTag(bg, repo, "v1")) << "a second creation must still wait";

    auto unfinished = db->UnfinishedReleases(bg);
    ASSERT_TRUE(unfinished) << unfinished.error().Message();
    ASSERT_EQ(unfinished->size(), 3u);
    // The list follows creation order, and covers both repositories.
    EXPECT_EQ((*unfinished)[0].TagName, "v1");
    EXPECT_EQ((*unfinished)[0].RepoName, "tool");
    EXPECT_FALSE((*unfinished)[0].TagMade);
    EXPECT_TRUE((*unfinished)[1].TagMade);
    EXPECT_EQ((*unfinished)[2].RepoName, "other");

    // Publishing moves the release from one side to the other: the visible count goes from 0 to 1
    // and the unfinished list from 3 to 2.
    ASSERT_TRUE(db->PublishRelease(bg, *started, {{"a", 1}}, "now"));
    EXPECT_EQ(*db->CountReleases(bg, repo), 1);
    EXPECT_EQ(db->UnfinishedReleases(bg)->size(), 2u);
    EXPECT_EQ(*db->AssetFilenames(bg, *started), std::vector<std::string>{"a"});
}

TEST_F(ReleaseQueriesTest, ReconciliationLists) {
    int64_t bare = Create(repo, std::nullopt);
    int64_t source = Create(repo, "v1", true);
    int64_t withAsset = Create(other, std::nullopt);
    ASSERT_TRUE(db->PublishRelease(bg, withAsset, {{"f", 1}}, "now"));

    // The expected ids are written in creation order, which matches the sorted result because
    // later rows get higher ids.
    EXPECT_EQ(sorted(*db->AllReleaseIDs(bg)), (std::vector<int64_t>{bare, source, withAsset}));
    // The source release qualifies by its flag alone, without assets, and withAsset by its file.
    // The bare one has neither.
    EXPECT_EQ(sorted(*db->ReleaseIDsWithDirectory(bg)), (std::vector<int64_t>{source, withAsset}));

    ASSERT_TRUE(db->DeleteReleases(Ended(), {})) << "an empty list runs no statement";
    // 9999 names no release; it is passed over and the other two are still deleted.
    ASSERT_TRUE(db->DeleteReleases(bg, {source, withAsset, 9999}));
    EXPECT_EQ(*db->AllReleaseIDs(bg), std::vector<int64_t>{bare});
}

}  // namespace
}  // namespace vq::db
