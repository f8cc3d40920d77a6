/*
 * Runs the registry queries against a fresh fixture database and checks which rows appear, change
 * and go. A row belongs to a repository id plus an image name, and the tests lean on this by
 * storing the same digest under several images and in a second repository. Fill builds that shared
 * starting state for the tests about deletion and listing, while the others add their own few
 * rows. Results come back as a Result that may hold an error, often around an optional or a list,
 * so a test looks at the outer layer first where a failure would otherwise be hard to read.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "family_fixture.hpp"

namespace vq::db {
namespace {

// Digests have the usual form, "sha256:" and 64 hex digits. One repeated letter apiece keeps them
// distinct and easy to tell apart in a failure message.
const std::string kA = "sha256:" + std::string(64, 'a');
const std::string kB = "sha256:" + std::string(64, 'b');
const std::string kC = "sha256:" + std::string(64, 'c');
const std::string kM = "sha256:" + std::string(64, 'e');
const std::string kN = "sha256:" + std::string(64, 'f');
constexpr std::string_view kOCI = "application/vnd.oci.image.manifest.v1+json";

// Takes a copy, so the caller's list keeps its order. Duplicates survive the sort, so a digest
// returned twice still fails a comparison with a list that names it once.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

class RegistryQueriesTest : public testing::FamilyTest {
protected:
    void SetUp() override {
        // The inherited set-up has to come first, since AddRepo and db are inherited too.
        FamilyTest::SetUp();
        repo = AddRepo("tool");
        other = AddRepo("other");
    }

    // Two images of one repository and one of another:
    //   tool/app: blobs A (10) and B (20), manifest M tagged latest
    //   tool/db:  blob B (20), manifest N tagged v1
    //   other/app: blob C (5), manifest M tagged latest
    void Fill() {
        // A failing ASSERT returns from Fill alone; the calling test would carry on with the rows
        // stored so far.
        ASSERT_TRUE(db->LinkBlob(bg, repo, "app", kA, 10));
        ASSERT_TRUE(db->LinkBlob(bg, repo, "app", kB, 20));
        // The same digest under a second image is what makes the duplicate and size checks below
        // meaningful.
        ASSERT_TRUE(db->LinkBlob(bg, repo, "db", kB, 20));
        ASSERT_TRUE(db->LinkBlob(bg, other, "app", kC, 5));
        ASSERT_TRUE(db->PutManifest(bg, repo, "app", "latest", kM, kOCI, "t1"));
        ASSERT_TRUE(db->PutManifest(bg, repo, "db", "v1", kN, kOCI, "t1"));
        ASSERT_TRUE(db->PutManifest(bg, other, "app", "latest", kM, kOCI, "t1"));
    }

    int64_t repo = 0, other = 0;
};

TEST_F(RegistryQueriesTest, PutManifestReturnsTheTagsPreviousDigest) {
    struct Step {
        const char* tag;
        const std::string& digest;
        const char* now;
        std::string previous;
    };
    // The steps build on each other: what one stores under "latest" is what the next expects back
    // as the previous digest, so their order matters.
    const Step steps[] = {
        {"", kM, "t1", ""},        // no tag: only the manifest row
        {"latest", kM, "t2", ""},  // a new tag named nothing before
        {"latest", kN, "t3", kM},  // moved from M to N
        {"latest", kN, "t4", kN},  // stored again under the same tag
    };
    for (const auto& s : steps) {
        auto previous = db->PutManifest(bg, repo, "app", s.tag, s.digest, kOCI, s.now);
        ASSERT_TRUE(previous) << previous.error().Message();
        EXPECT_EQ(*previous, s.previous) << s.tag << " " << s.now;
    }
    // Four calls leave one tag row: the first had no tag, and the other three wrote to the same
    // "latest".
    EXPECT_EQ(Count("SELECT COUNT(*) FROM registry_tags"), 1);
    EXPECT_EQ(*db->ListTags(bg, repo, "app"), std::vector<std::string>{"latest"});
    auto tagged = db->ManifestByTag(bg, repo, "app", "latest");
    ASSERT_TRUE(tagged && *tagged);
    EXPECT_EQ((*tagged)->Digest, kN);

    // Storing a manifest again replaces its media type and created time.
    ASSERT_TRUE(db->PutManifest(bg, repo, "app", "", kM, "application/other", "t5"));
    auto m = db->ManifestByDigest(bg, repo, "app", kM);
    ASSERT_TRUE(m && *m);
    EXPECT_EQ((*m)->MediaType, "application/other");
    EXPECT_EQ((*m)->Digest, kM);
    // M was stored at t1 and again at t2, so reading t5 shows that the row was overwritten, not
    // kept or doubled.
    EXPECT_EQ(
        *db->QueryText(bg, "SELECT created_at FROM registry_manifests WHERE digest = ?", {kM}),
        "t5");
    EXPECT_FALSE(db->ManifestByDigest(bg, repo, "APP", kM)->has_value()) << "names match with case";
    EXPECT_FALSE(db->ManifestByTag(bg, repo, "app", "missing")->has_value());
}

TEST_F(RegistryQueriesTest, BlobLinks) {
    ASSERT_TRUE(db->LinkBlob(bg, repo, "app", kA, 10));
    // Linking the same blob again is accepted but changes nothing, so the 99 is dropped.
    ASSERT_TRUE(db->LinkBlob(bg, repo, "app", kA, 99));
    EXPECT_EQ(Count("SELECT size FROM registry_blobs"), 10) << "the first size stays";
    EXPECT_TRUE(*db->BlobLinked(bg, repo, "app", kA));
    EXPECT_FALSE(*db->BlobLinked(bg, repo, "other-image", kA));
    EXPECT_TRUE(*db->DigestReferenced(bg, kA));
    ASSERT_TRUE(db->UnlinkBlob(bg, repo, "app", kA));
    // The second unlink finds no row and still succeeds, so callers may repeat it.
    ASSERT_TRUE(db->UnlinkBlob(bg, repo, "app", kA));
    EXPECT_FALSE(*db->BlobLinked(bg, repo, "app", kA));
    EXPECT_FALSE(*db->DigestReferenced(bg, kA));
    // A stored manifest references its digest as well.
    ASSERT_TRUE(db->PutManifest(bg, other, "x", "", kA, kOCI, "t"));
    EXPECT_TRUE(*db->DigestReferenced(bg, kA));
}

TEST_F(RegistryQueriesTest, TagsAndManifestsGo) {
    Fill();
    // An unknown tag gives the empty string, the same answer PutManifest uses for "nothing
    // before".
    EXPECT_EQ(*db->DeleteTag(bg, repo, "app", "nope"), "");
    // Tagged: the manifest stays until its tag is gone.
    EXPECT_FALSE(*db->DeleteUntaggedManifest(bg, repo, "app", kM));
    EXPECT_TRUE(db->ManifestByDigest(bg, repo, "app", kM)->has_value());
    // The digest the tag named comes back, which is what a caller needs to try
    // DeleteUntaggedManifest next.
    EXPECT_EQ(*db->DeleteTag(bg, repo, "app", "latest"), kM);
    EXPECT_TRUE(*db->DeleteUntaggedManifest(bg, repo, "app", kM));
    EXPECT_FALSE(*db->DeleteUntaggedManifest(bg, repo, "app", kM));
    // The other repository's copy and tag are untouched.
    EXPECT_TRUE(db->ManifestByTag(bg, other, "app", "latest")->has_value());

    // DeleteManifest takes the image's tags naming the digest with it, and no other tags.
    ASSERT_TRUE(db->PutManifest(bg, repo, "db", "stable", kN, kOCI, "t2"));
    // N is now stored under two images, db with the tags v1 and stable, and app with the tag n.
    // Deleting it from db must leave app's copy of the tag alone.
    ASSERT_TRUE(db->PutManifest(bg, repo, "app", "n", kN, kOCI, "t2"));
    EXPECT_TRUE(*db->DeleteManifest(bg, repo, "db", kN));
    EXPECT_TRUE(db->ListTags(bg, repo, "db")->empty());
    EXPECT_EQ(*db->ListTags(bg, repo, "app"), std::vector<std::string>{"n"});
    EXPECT_FALSE(*db->DeleteManifest(bg, repo, "db", kN));
}

TEST_F(RegistryQueriesTest, DigestsSizesAndImageRemoval) {
    Fill();
    struct Case {
        std::optional<std::string_view> image;
        std::vector<std::string> digests;
    };
    // For the whole repository the rows are A, B, B, M and N, which make four digests. C is absent
    // because it belongs to the other repository, and an unknown image gives an empty list, not an
    // error.
    const Case cases[] = {
        {std::nullopt, sorted({kA, kB, kM, kN})},  // B once, though two images link it
        {"app", sorted({kA, kB, kM})},
        {"db", sorted({kB, kN})},
        {"none", {}},
    };
    for (const auto& c : cases) {
        auto digests = db->RepoDigests(bg, repo, c.image);
        ASSERT_TRUE(digests) << digests.error().Message();
        EXPECT_EQ(sorted(*digests), c.digests) << c.image.value_or("(all)");
    }
    EXPECT_EQ(sorted(*db->BlobDigests(bg, repo, "app")), sorted({kA, kB}));
    EXPECT_EQ(*db->ManifestDigests(bg, repo, "db"), std::vector<std::string>{kN});

    // Blob links count, in every image that links them; manifests do not.
    ASSERT_TRUE(db->PutManifest(bg, repo, "manifest-only", "", kC, kOCI, "t"));
    // app is 10 + 20 = 30 and db is 20, so B is counted twice. The image with nothing but a
    // manifest has no entry at all, not a zero.
    EXPECT_EQ(*db->ImageSizes(bg, repo), (std::map<std::string, int64_t>{{"app", 30}, {"db", 20}}));

    auto images = db->RegistryImages(bg);
    ASSERT_TRUE(images);
    // The four are tool/app, tool/db, tool/manifest-only and other/app; having both blobs and
    // manifests does not list an image twice.
    EXPECT_EQ(images->size(), 4u) << "each repository and image once";

    // One image: the repository's other images stay.
    ASSERT_TRUE(db->DeleteImages(bg, repo, "app"));
    // B and N remain through db, and C through manifest-only.
    EXPECT_EQ(sorted(*db->RepoDigests(bg, repo, std::nullopt)), sorted({kB, kC, kN}));
    EXPECT_TRUE(*db->DigestReferenced(bg, kM)) << "the other repository still stores M";
    EXPECT_FALSE(*db->DigestReferenced(bg, kA));
    // Every image: the other repository stays.
    ASSERT_TRUE(db->DeleteImages(bg, repo, std::nullopt));
    // A table name cannot be a bound parameter, so it is formatted in while the repository id is
    // bound. Fill gave the other repository one row in each of these tables.
    for (const char* table : {"registry_tags", "registry_manifests", "registry_blobs"}) {
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE repo_id = ?", table), {repo}), 0)
            << table;
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {} WHERE repo_id = ?", table), {other}),
                  1)
            << table;
    }
}

TEST_F(RegistryQueriesTest, ImageTagOrder) {
    ASSERT_TRUE(db->PutManifest(bg, repo, "b", "x", kM, kOCI, "2024-01-01T00:00:00.000Z"));
    ASSERT_TRUE(db->PutManifest(bg, repo, "a", "old", kM, kOCI, "2024-01-01T00:00:00.000Z"));
    ASSERT_TRUE(db->PutManifest(bg, repo, "a", "z-new", kN, kOCI, "2024-02-01T00:00:00.000Z"));
    ASSERT_TRUE(db->PutManifest(bg, repo, "a", "a-new", kN, kOCI, "2024-02-01T00:00:00.000Z"));
    auto tags = db->ListImageTags(bg, repo);
    ASSERT_TRUE(tags);
    std::vector<std::string> order;
    for (const auto& t : *tags) order.push_back(t.Image + ":" + t.Tag);
    // Image name comes first, then the newest update, then the tag name. The rows went in so that
    // insertion order would fail: b before a, and z-new before a-new, which share a time.
    EXPECT_EQ(order, (std::vector<std::string>{"a:a-new", "a:z-new", "a:old", "b:x"}));
    EXPECT_EQ((*tags)[0].Digest, kN);
    EXPECT_EQ((*tags)[0].UpdatedAt, "2024-02-01T00:00:00.000Z");
}

}  // namespace
}  // namespace vq::db
