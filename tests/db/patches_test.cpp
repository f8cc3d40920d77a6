/*
 * Exercises the patch queries against a database that the shared fixture prepares: numbering, the
 * merge claim, status changes, content replacement, lists, labels, comments and reactions. Most
 * tests create a patch through a helper, force a status with plain SQL, call one query and read
 * the row back to see both what changed and what did not. Timestamps are passed in as words such
 * as "toggled" or "replaced", so UpdatedAt shows which call last touched the row. Two tests also
 * run the same call from several threads, where the outcome depends on the database making each
 * step atomic.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "family_fixture.hpp"

namespace vq::db {
namespace {

// Adds one user and one repository to the shared fixture, plus helpers that create, read and force
// the state of a patch.
class PatchQueriesTest : public testing::FamilyTest {
protected:
    // The base set-up comes first, because AddUser and AddRepo are its helpers and write to the
    // database.
    void SetUp() override {
        FamilyTest::SetUp();
        ada = AddUser("ada");
        repo = AddRepo("tool");
    }

    // The content is derived from the title, so a patch titled "p" holds "content of p", and the
    // version is a fixed word that tests can name in a later claim. A failure is recorded without
    // stopping the test, and the caller then gets an empty CreatedPatch.
    CreatedPatch Create(std::string_view title, std::string_view version = "v1",
                        const std::vector<int64_t>& labels = {}) {
        auto p = db->CreatePatch(bg, repo, ada, title, "desc", "content of " + std::string(title),
                                 "Ada", "ada@example.org", version, "created", labels);
        EXPECT_TRUE(p) << p.error().Message();
        return p.value_or(CreatedPatch{});
    }

    // Reads the row afresh on each call, so it shows the effect of the query just made. A missing
    // patch is recorded as a failure and gives a default Patch instead of dereferencing nothing.
    Patch Get(int64_t number) {
        auto found = db->PatchByNumber(bg, repo, number);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : Patch{};
    }

    // Writes straight to the table, past the rules on status changes, so that a test can start
    // from any status, even merged. Setting updated_at to 'before' at the same time lets a later
    // check prove that a refused call left the row alone. A failed ASSERT here returns only from
    // this helper, not from the test.
    void SetStatus(int64_t id, std::string_view status) {
        ASSERT_TRUE(db->Exec(
            bg, "UPDATE patches SET status = ?, updated_at = 'before' WHERE id = ?", {status, id}));
    }

    // Row ids filled in by SetUp for each test; patches are addressed by repo together with their
    // number, or by their own id.
    int64_t ada = 0;
    int64_t repo = 0;
};

TEST_F(PatchQueriesTest, NewVersionIsThirtyTwoLowerHexDigits) {
    std::string a = newVersion();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, newVersion());
}

TEST_F(PatchQueriesTest, NumbersCountApartFromIssues) {
    // Two issues are made first, so a counter shared with patches would give the first patch
    // number 3 instead of 1.
    ASSERT_TRUE(db->CreateIssue(bg, repo, ada, "issue", "", "t", {}));
    ASSERT_TRUE(db->CreateIssue(bg, repo, ada, "issue", "", "t", {}));
    int64_t bug = AddLabel(repo, "bug");
    // A label of the same name in another repository. Both ids are passed to Create, but only the
    // label of the patch's own repository is attached; the foreign one is dropped without an
    // error.
    int64_t foreign = AddLabel(AddRepo("other"), "bug");
    CreatedPatch first = Create("first", "v1", {bug, foreign});
    EXPECT_EQ(first.Number, 1);
    Patch p = Get(1);
    EXPECT_EQ(p.ID, first.ID);
    EXPECT_EQ(p.PatchContent, "content of first");
    EXPECT_EQ(p.AuthorName, "Ada");
    EXPECT_EQ(p.AuthorEmail, "ada@example.org");
    EXPECT_EQ(p.Version, "v1");
    EXPECT_EQ(p.AuthorUsername, "ada");
    auto labels = db->PatchLabels(bg, first.ID);
    ASSERT_EQ(labels->size(), 1u);
    EXPECT_EQ((*labels)[0].ID, bug);

    CreatedPatch second = Create("second");
    EXPECT_EQ(second.Number, 2);
    // Deletes the patch with the highest number. The next one still gets 3, because numbers come
    // from the patch_seq counter; taking the highest remaining number plus one would hand out 2
    // again.
    ASSERT_TRUE(db->DeletePatch(bg, second.ID));
    EXPECT_EQ(Create("third").Number, 3);

    // No repository has id 999, so creation fails, and the counter of the existing repository
    // stays at 3.
    auto missing = db->CreatePatch(bg, 999, ada, "x", "", "c", "", "", "v", "t", {});
    EXPECT_FALSE(missing);
    EXPECT_EQ(Count("SELECT patch_seq FROM repositories WHERE id = ?", {repo}), 3);
}

TEST_F(PatchQueriesTest, ConcurrentCreationGivesEveryPatchItsOwnNumber) {
    constexpr int kThreads = 4, kEach = 10;
    std::vector<std::thread> threads;
    std::mutex mu;
    std::set<int64_t> numbers;
    std::atomic<int> failures = 0;
    for (int t = 0; t < kThreads; ++t) {
        // The threads share one database object. Failures are counted and checked after the join,
        // so that a failing call does not end the loop.
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto p = db->CreatePatch(bg, repo, ada, "t", "", "c", "", "", newVersion(),
                                         NowISO(), {});
                if (!p) {
                    ++failures;
                    continue;
                }
                // The lock covers only the set; the creations themselves are free to overlap,
                // which is the point of the test.
                std::lock_guard lock(mu);
                numbers.insert(p->Number);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    // The set drops duplicates, so 40 entries mean that 4 threads times 10 patches got 40
    // different numbers. With numbering from 1, a highest number of 40 also rules out gaps.
    EXPECT_EQ(numbers.size(), size_t{kThreads * kEach});
    EXPECT_EQ(*numbers.rbegin(), kThreads * kEach);
}

TEST_F(PatchQueriesTest, MergeClaimIsCompareAndSetOnStatusAndVersion) {
    int64_t id = Create("p", "v1").ID;
    struct Case {
        const char* status;
        const char* version;
        bool claimed;
    };
    // The refused cases come first and the successful one last, so the patch is left merged for
    // the reopening below.
    const Case cases[] = {
        {"open", "v0", false},    // content replaced since the page was shown
        {"closed", "v1", false},  // not open
        {"merged", "v1", false},  // merged already
        {"open", "v1", true},
    };
    for (const auto& c : cases) {
        SetStatus(id, c.status);
        auto claimed = db->ClaimPatchMerge(bg, id, c.version, "merged-at");
        ASSERT_TRUE(claimed) << claimed.error().Message();
        EXPECT_EQ(*claimed, c.claimed) << c.status << " " << c.version;
        Patch p = Get(1);
        EXPECT_EQ(p.Status, c.claimed ? "merged" : c.status);
        EXPECT_EQ(p.UpdatedAt, c.claimed ? "merged-at" : "before");
    }
    // An unknown id is a claim not won, reported as false and not as an error.
    EXPECT_FALSE(*db->ClaimPatchMerge(bg, 999, "v1", "t"));

    // Undoing a claim after a failed apply leaves the same version open again.
    ASSERT_TRUE(db->ReopenPatch(bg, id, "reopened"));
    EXPECT_EQ(Get(1).Status, "open");
    EXPECT_EQ(Get(1).Version, "v1");

    // Of many merges at once, exactly one wins.
    std::atomic<int> wins = 0;
    // All eight threads name the right version of an open patch. The first claim turns the status
    // to merged, so the others no longer match and are not counted.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            auto r = db->ClaimPatchMerge(bg, id, "v1", NowISO());
            if (r && *r) ++wins;
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins, 1);
}

TEST_F(PatchQueriesTest, CloseToggleAndReplacementRespectTheStatus) {
    int64_t id = Create("p", "v1").ID;
    struct Case {
        const char* from;
        bool changed;
        const char* to;
    };
    // Open and closed swap, while merged is final: the toggle reports false and leaves both status
    // and timestamp as they were.
    const Case toggles[] = {
        {"open", true, "closed"}, {"closed", true, "open"}, {"merged", false, "merged"}};
    for (const auto& c : toggles) {
        SetStatus(id, c.from);
        auto r = db->TogglePatchClosed(bg, id, "toggled");
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, c.changed) << c.from;
        EXPECT_EQ(Get(1).Status, c.to);
        EXPECT_EQ(Get(1).UpdatedAt, c.changed ? "toggled" : "before");
    }

    // Replacement is allowed only while the patch is open. A refusal must leave content, version
    // and timestamp unchanged together, since a new version with old content would break the check
    // that a merge claim relies on.
    for (const char* status : {"closed", "merged"}) {
        SetStatus(id, status);
        auto r = db->ReplacePatchContent(bg, id, "new", "Bob", "bob@example.org", "v2", "replaced");
        ASSERT_TRUE(r);
        EXPECT_FALSE(*r) << status;
        Patch p = Get(1);
        EXPECT_EQ(p.PatchContent, "content of p");
        EXPECT_EQ(p.Version, "v1");
        EXPECT_EQ(p.UpdatedAt, "before");
    }
    SetStatus(id, "open");
    auto r = db->ReplacePatchContent(bg, id, "new", "Bob", "bob@example.org", "v2", "replaced");
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r);
    Patch p = Get(1);
    EXPECT_EQ(p.PatchContent, "new");
    EXPECT_EQ(p.AuthorName, "Bob");
    EXPECT_EQ(p.AuthorEmail, "bob@example.org");
    EXPECT_EQ(p.Version, "v2");
    EXPECT_EQ(p.UpdatedAt, "replaced");
    // New content moves UpdatedAt but does not count as an edit. EditedAt is set only by
    // UpdatePatch below, which changes title and description.
    EXPECT_FALSE(p.EditedAt);
    EXPECT_EQ(p.Title, "p");
    // A second way of reading the patch, which must show the new version together with the new
    // content.
    auto ref = db->PatchRefByNumber(bg, repo, 1);
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ((*ref)->Version, "v2");
    EXPECT_EQ((*ref)->PatchContent, "new");

    ASSERT_TRUE(db->UpdatePatch(bg, id, "title", "description", "edited"));
    p = Get(1);
    EXPECT_EQ(p.Title, "title");
    EXPECT_EQ(p.Description, "description");
    EXPECT_EQ(p.EditedAt, "edited");
    EXPECT_EQ(p.UpdatedAt, "edited");
}

TEST_F(PatchQueriesTest, ListsFilterAndLeaveTheContentOut) {
    int64_t bug = AddLabel(repo, "bug");
    // The patches are a, b and c with numbers 1, 2 and 3. Only a has the label, and b is closed,
    // so the open list is c then a, newest first.
    Create("a", "v", {bug});
    int64_t b = Create("b").ID;
    Create("c");
    ASSERT_TRUE(db->TogglePatchClosed(bg, b, "t"));
    auto open = db->ListPatches(bg, repo, "open", {}, 20, 0);
    ASSERT_TRUE(open);
    ASSERT_EQ(open->size(), 2u);
    EXPECT_EQ((*open)[0].Number, 3);
    EXPECT_EQ((*open)[0].Title, "c");
    // The content was stored as "content of c", so an empty string here shows that the list leaves
    // it out, not that there is none.
    EXPECT_EQ((*open)[0].PatchContent, "");
    EXPECT_EQ((*open)[1].PatchContent, "");
    auto labelled = db->ListPatches(bg, repo, "open", {bug}, 20, 0);
    ASSERT_EQ(labelled->size(), 1u);
    EXPECT_EQ((*labelled)[0].Number, 1);
    // A status without patches has no entry at all, so merged is absent here, and closed is absent
    // once the label filter leaves only a.
    EXPECT_EQ(*db->PatchCounts(bg, repo, {}),
              (std::map<std::string, int64_t>{{"closed", 1}, {"open", 2}}));
    EXPECT_EQ(*db->PatchCounts(bg, repo, {bug}), (std::map<std::string, int64_t>{{"open", 1}}));
    auto byPatch = db->PatchLabelsByPatch(bg, {(*open)[0].ID, (*open)[1].ID});
    ASSERT_TRUE(byPatch);
    // Of the two open patches only a has a label; c gets no entry instead of an empty one.
    EXPECT_EQ(byPatch->size(), 1u);
    // With no ids to look up, the call must succeed even with the context from Ended().
    EXPECT_TRUE(db->PatchLabelsByPatch(Ended(), {}).has_value());

    // Adding a label twice succeeds both times and leaves a single row.
    ASSERT_TRUE(db->AddPatchLabel(bg, b, bug));
    ASSERT_TRUE(db->AddPatchLabel(bg, b, bug));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM patch_labels WHERE patch_id = ?", {b}), 1);
    ASSERT_TRUE(db->RemovePatchLabel(bg, b, bug));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM patch_labels WHERE patch_id = ?", {b}), 0);
}

TEST_F(PatchQueriesTest, CommentsAndReactionsAreTheirOwn) {
    ASSERT_TRUE(db->CreateIssue(bg, repo, ada, "issue 1", "", "t", {}));
    int64_t issueID = (*db->IssueByNumber(bg, repo, 1))->ID;
    ASSERT_TRUE(db->AddIssueComment(bg, issueID, ada, "issue comment", "t"));
    int64_t issueComment = (*db->ListIssueComments(bg, issueID))[0].ID;
    int64_t id = Create("patch 1").ID;

    ASSERT_TRUE(db->AddPatchComment(bg, id, ada, "looks good", "commented"));
    EXPECT_EQ(Get(1).UpdatedAt, "commented");
    auto comments = db->ListPatchComments(bg, id);
    ASSERT_EQ(comments->size(), 1u);
    int64_t comment = (*comments)[0].ID;
    EXPECT_EQ((*comments)[0].PatchID, id);
    EXPECT_EQ((*comments)[0].AuthorUsername, "ada");
    ASSERT_TRUE(db->UpdatePatchComment(bg, comment, "changed", "edited"));
    // Adding a comment moved the patch's timestamp; changing one later marks only the comment
    // itself.
    EXPECT_EQ(Get(1).UpdatedAt, "commented");
    EXPECT_EQ((*db->ListPatchComments(bg, id))[0].EditedAt, "edited");

    auto auth = db->PatchCommentAuth(bg, comment, repo);
    ASSERT_TRUE(auth && *auth);
    EXPECT_EQ((*auth)->Status, "open");
    // The comment exists, but asked for through another repository it is simply not found: an
    // empty value, not an error.
    EXPECT_FALSE(db->PatchCommentAuth(bg, comment, AddRepo("elsewhere"))->has_value());

    // A comment of another patch is not one of this patch's.
    int64_t other = Create("patch 2").ID;
    ASSERT_TRUE(db->AddPatchComment(bg, other, ada, "elsewhere", "t"));
    int64_t otherComment = (*db->ListPatchComments(bg, other))[0].ID;
    // The comment is real but belongs to patch 2, so the pair of patch and comment is refused and
    // no reaction is stored.
    auto r = db->TogglePatchReaction(bg, id, otherComment, ada, "👍");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrCommentNotFound));
    // Without a comment id the reaction is on the patch itself.
    ASSERT_TRUE(db->TogglePatchReaction(bg, id, std::nullopt, ada, "👍"));
    ASSERT_TRUE(db->TogglePatchReaction(bg, id, comment, ada, "👍"));
    ASSERT_TRUE(db->TogglePatchReaction(bg, id, comment, ada, "🚀"));
    auto reactions = db->ListPatchReactions(bg, id);
    // Three reactions were added but two entries come back, because they are grouped by target:
    // the patch has one and its comment has both of the others.
    ASSERT_EQ(reactions->size(), 2u);
    EXPECT_TRUE(db->ListIssueReactions(bg, issueID)->empty());
    ASSERT_TRUE(db->ToggleIssueReaction(bg, issueID, issueComment, ada, "👍"));
    EXPECT_EQ(db->ListPatchReactions(bg, id)->size(), 2u);
    // The same call a second time takes the reaction away. The patch's group disappears and only
    // the comment's remains, so the size falls from 2 to 1.
    ASSERT_TRUE(db->TogglePatchReaction(bg, id, std::nullopt, ada, "👍"));
    EXPECT_EQ(db->ListPatchReactions(bg, id)->size(), 1u);

    // Deleting the patch takes its comments and reactions with it, including those on its
    // comments. The single issue comment has to survive.
    ASSERT_TRUE(db->DeletePatch(bg, id));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM patch_comments WHERE patch_id = ?", {id}), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM patch_reactions"), 0);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_comments"), 1);
}

}  // namespace
}  // namespace vq::db
