/*
 * Tests the issue queries of DB: creation and numbering, status changes, listing with labels,
 * comments and their windows, and reactions. Lookups take the repository and its issue number,
 * while changes take the row id, so tests go from one to the other through Get. Times are handed
 * in as text and stored as given, which is why words such as later can stand for them. Some tests
 * run threads on the one shared handle; another opens the file a second time to hold the write
 * lock from outside.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "family_fixture.hpp"

namespace vq::db {
namespace {

class IssueQueriesTest : public testing::FamilyTest {
protected:
    void SetUp() override {
        FamilyTest::SetUp();
        ada = AddUser("ada");
        repo = AddRepo("tool");
    }

    // Returns the issue's number, not its row id, or 0 after a recorded failure. The author is ada
    // and the body is fixed.
    int64_t Create(std::string_view title, const std::vector<int64_t>& labels = {},
                   std::string_view now = "2024-01-01T00:00:00.000Z") {
        auto n = db->CreateIssue(bg, repo, ada, title, "body", now, labels);
        EXPECT_TRUE(n) << n.error().Message();
        return n.value_or(0);
    }

    // Meant for issues that should exist: a miss fails the test and yields a blank Issue, so the
    // caller can go on without reading an empty optional. Absence is checked through IssueByNumber
    // itself.
    Issue Get(int64_t number) {
        auto found = db->IssueByNumber(bg, repo, number);
        EXPECT_TRUE(found && *found);
        return found && *found ? **found : Issue{};
    }

    int64_t ada = 0;
    int64_t repo = 0;
};

// Keeps the order of the list, so comparing the result checks the sorting as well.
std::vector<int64_t> numbers(const std::vector<Issue>& issues) {
    std::vector<int64_t> out;
    for (const auto& i : issues) out.push_back(i.Number);
    return out;
}

TEST_F(IssueQueriesTest, NumbersArePerRepositoryAndNeverReused) {
    EXPECT_EQ(Create("one"), 1);
    EXPECT_EQ(Create("two"), 2);
    // Deleting the highest number is the telling case: taking the largest number left plus one
    // would give 2 again, where the repository's counter gives 3.
    ASSERT_TRUE(db->DeleteIssue(bg, Get(2).ID));
    EXPECT_EQ(Create("three"), 3);
    int64_t other = AddRepo("other");
    EXPECT_EQ(*db->CreateIssue(bg, other, std::nullopt, "first", "", "t", {}), 1);

    Issue one = Get(1);
    EXPECT_EQ(one.Title, "one");
    EXPECT_EQ(one.Status, "open");
    EXPECT_EQ(one.AuthorUsername, "ada");
    EXPECT_EQ(one.AuthorAvatarVersion, 1);
    EXPECT_EQ(one.CreatedAt, one.UpdatedAt);
    EXPECT_FALSE(one.EditedAt);
    EXPECT_FALSE(db->IssueByNumber(bg, repo, 2)->has_value()) << "no row is no error";

    auto ref = db->IssueRefByNumber(bg, repo, 3);
    ASSERT_TRUE(ref && *ref);
    EXPECT_EQ((*ref)->AuthorID, ada);
    EXPECT_EQ((*ref)->Status, "open");
}

TEST_F(IssueQueriesTest, FailedCreationLeavesNothingBehind) {
    // A repository without a row: the counter update finds nothing.
    auto missing = db->CreateIssue(bg, 999, ada, "x", "", "t", {});
    ASSERT_FALSE(missing);
    // An author without a row fails the insert after the counter moved; the rollback undoes it.
    auto badAuthor = db->CreateIssue(bg, repo, 12345, "x", "", "t", {});
    ASSERT_FALSE(badAuthor);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 0);
    // Without the shared transaction the counter would stand at 1 after the failed insert, and the
    // issue created next would be number 2.
    EXPECT_EQ(Count("SELECT issue_seq FROM repositories WHERE id = ?", {repo}), 0);
    EXPECT_EQ(Create("first"), 1);
}

TEST_F(IssueQueriesTest, ConcurrentCreationGivesEveryIssueItsOwnNumber) {
    constexpr int kThreads = 8, kEach = 12;
    std::vector<std::thread> threads;
    // Each thread appends to a vector of its own, so no lock is needed; the outer vector has its
    // full size before the threads start and does not grow.
    std::vector<std::vector<int64_t>> got(kThreads);
    std::atomic<int> failures = 0;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto n = db->CreateIssue(bg, repo, ada, "t", "", NowISO(), {});
                if (n) {
                    got[t].push_back(*n);
                } else {
                    ++failures;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    std::set<int64_t> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    // The set drops duplicates, so 96 members with least 1 and greatest 96 mean that the numbers 1
    // to 96 were each given once, without a gap.
    EXPECT_EQ(all.size(), size_t{kThreads * kEach});
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), kThreads * kEach);
    EXPECT_EQ(Count("SELECT issue_seq FROM repositories WHERE id = ?", {repo}), kThreads * kEach);
}

TEST_F(IssueQueriesTest, StatusChanges) {
    // Toggling turns open into closed, and both closed and completed into open; completing gives
    // completed from any of the three.
    struct Case {
        const char* from;
        bool complete;  // CompleteIssue, else ToggleIssueClosed
        const char* to;
    };
    const Case cases[] = {
        {"open", false, "closed"},     {"closed", false, "open"},
        {"completed", false, "open"},  {"open", true, "completed"},
        {"closed", true, "completed"}, {"completed", true, "completed"},
    };
    Create("x");
    int64_t id = Get(1).ID;
    for (const auto& c : cases) {
        ASSERT_TRUE(db->Exec(bg, "UPDATE issues SET status = ? WHERE id = ?", {c.from, id}));
        auto r = c.complete ? db->CompleteIssue(bg, id, "later")
                            : db->ToggleIssueClosed(bg, id, "later");
        ASSERT_TRUE(r) << r.error().Message();
        Issue after = Get(1);
        EXPECT_EQ(after.Status, c.to) << c.from << (c.complete ? " complete" : " toggle");
        EXPECT_EQ(after.UpdatedAt, "later");
        // Puts another time in place, so that the next row sees later only if its own call wrote
        // it.
        ASSERT_TRUE(db->Exec(bg, "UPDATE issues SET updated_at = 'before' WHERE id = ?", {id}));
    }

    ASSERT_TRUE(db->UpdateIssue(bg, id, "new title", "new body", "edited"));
    Issue edited = Get(1);
    EXPECT_EQ(edited.Title, "new title");
    EXPECT_EQ(edited.Body, "new body");
    EXPECT_EQ(edited.EditedAt, "edited");
    EXPECT_EQ(edited.UpdatedAt, "edited");
    // An id that matches nothing is no error.
    EXPECT_TRUE(db->ToggleIssueClosed(bg, 999, "t"));
}

TEST_F(IssueQueriesTest, ListPagesAndLabelFilter) {
    int64_t bug = AddLabel(repo, "bug");
    int64_t ui = AddLabel(repo, "ui");
    int64_t otherRepo = AddRepo("other");
    int64_t foreign = AddLabel(otherRepo, "foreign");
    // Foreign, unknown and repeated label ids are dropped without a message.
    EXPECT_EQ(Create("bug only", {bug, foreign, 9999, bug}), 1);
    EXPECT_EQ(Create("ui only", {ui}), 2);
    EXPECT_EQ(Create("none"), 3);
    EXPECT_EQ(Create("both", {ui, bug}), 4);
    ASSERT_TRUE(db->ToggleIssueClosed(bg, Get(3).ID, "t"));
    // Issue 1 keeps bug, issue 2 ui and issue 4 both, which makes four rows; the foreign, unknown
    // and repeated ids added none.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_labels"), 4);

    // counts holds only the statuses that occur: filtering by bug leaves out the closed issue 3,
    // so there is no closed key, and a label no issue carries gives an empty map.
    struct Case {
        std::vector<int64_t> labels;
        std::vector<int64_t> open;
        std::map<std::string, int64_t> counts;
    };
    const Case cases[] = {
        {{}, {4, 2, 1}, {{"open", 3}, {"closed", 1}}},
        {{bug}, {4, 1}, {{"open", 2}}},
        {{bug, ui}, {4, 2, 1}, {{"open", 3}}},  // any one of the labels, not all
        {{foreign}, {}, {}},
    };
    for (const auto& c : cases) {
        auto list = db->ListIssues(bg, repo, "open", c.labels, 20, 0);
        ASSERT_TRUE(list) << list.error().Message();
        EXPECT_EQ(numbers(*list), c.open);
        auto counts = db->IssueCounts(bg, repo, c.labels);
        ASSERT_TRUE(counts);
        EXPECT_EQ(*counts, c.counts);
    }
    EXPECT_EQ(numbers(*db->ListIssues(bg, repo, "open", {}, 2, 0)), (std::vector<int64_t>{4, 2}));
    EXPECT_EQ(numbers(*db->ListIssues(bg, repo, "open", {}, 2, 2)), (std::vector<int64_t>{1}));
    EXPECT_EQ(numbers(*db->ListIssues(bg, repo, "closed", {}, 20, 0)), (std::vector<int64_t>{3}));

    auto byIssue = db->IssueLabelsByIssue(bg, {Get(1).ID, Get(3).ID, Get(4).ID});
    ASSERT_TRUE(byIssue);
    EXPECT_EQ(byIssue->size(), 2u) << "an issue without labels has no key";
    EXPECT_EQ(byIssue->at(Get(1).ID).size(), 1u);
    EXPECT_EQ(byIssue->at(Get(4).ID).size(), 2u);
    EXPECT_EQ(byIssue->at(Get(1).ID)[0].Name, "bug");
    EXPECT_EQ(byIssue->at(Get(1).ID)[0].RepoID, repo);
    auto none = db->IssueLabelsByIssue(Ended(), {});
    ASSERT_TRUE(none) << "an empty id list runs no statement";
    EXPECT_TRUE(none->empty());

    // Adding a label twice leaves one row and removing it twice is no error, so callers need not
    // look first whether it is there.
    int64_t three = Get(3).ID;
    ASSERT_TRUE(db->AddIssueLabel(bg, three, ui));
    ASSERT_TRUE(db->AddIssueLabel(bg, three, ui));
    auto labels = db->IssueLabels(bg, three);
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), 1u);
    EXPECT_EQ((*labels)[0].ID, ui);
    ASSERT_TRUE(db->RemoveIssueLabel(bg, three, ui));
    ASSERT_TRUE(db->RemoveIssueLabel(bg, three, ui));
    EXPECT_TRUE(db->IssueLabels(bg, three)->empty());
}

TEST_F(IssueQueriesTest, CommentsAndAuthorship) {
    Create("x", {}, "created");
    int64_t id = Get(1).ID;
    int64_t bob = AddUser("bob");
    ASSERT_TRUE(db->AddIssueComment(bg, id, bob, "first", "2024-01-02T00:00:00.000Z"));
    ASSERT_TRUE(db->AddIssueComment(bg, id, std::nullopt, "second", "2024-01-03T00:00:00.000Z"));
    EXPECT_EQ(Get(1).UpdatedAt, "2024-01-03T00:00:00.000Z");

    auto comments = db->ListIssueComments(bg, id);
    ASSERT_TRUE(comments);
    ASSERT_EQ(comments->size(), 2u);
    EXPECT_EQ((*comments)[0].Body, "first");
    EXPECT_EQ((*comments)[0].AuthorUsername, "bob");
    EXPECT_FALSE((*comments)[1].AuthorID);

    int64_t commentID = (*comments)[0].ID;
    ASSERT_TRUE(db->UpdateIssueComment(bg, commentID, "changed", "2024-02-01T00:00:00.000Z"));
    EXPECT_EQ(Get(1).UpdatedAt, "2024-01-03T00:00:00.000Z") << "a comment edit leaves the issue";
    comments = db->ListIssueComments(bg, id);
    EXPECT_EQ((*comments)[0].Body, "changed");
    EXPECT_EQ((*comments)[0].EditedAt, "2024-02-01T00:00:00.000Z");

    auto auth = db->IssueCommentAuth(bg, commentID, repo);
    ASSERT_TRUE(auth && *auth);
    // bob wrote the comment and ada the issue, so this is the comment's author, while the status
    // is the issue's.
    EXPECT_EQ((*auth)->AuthorID, bob);
    EXPECT_EQ((*auth)->Status, "open");
    int64_t other = AddRepo("other");
    EXPECT_FALSE(db->IssueCommentAuth(bg, commentID, other)->has_value());

    // Deleting the accounts keeps the issue and its comments, without an author.
    ASSERT_TRUE(db->Exec(bg, "DELETE FROM users"));
    // Authors are optional in the rows read; a query that joined users strictly would lose the
    // issue and its comments here.
    Issue orphan = Get(1);
    EXPECT_FALSE(orphan.AuthorID);
    EXPECT_FALSE(orphan.AuthorUsername);
    EXPECT_FALSE(orphan.AuthorAvatarVersion);
    comments = db->ListIssueComments(bg, id);
    ASSERT_EQ(comments->size(), 2u);
    EXPECT_FALSE((*comments)[0].AuthorID);
    EXPECT_FALSE((*comments)[0].AuthorUsername);

    ASSERT_TRUE(db->DeleteIssue(bg, id));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_comments"), 0);
}

// An item page reads its comments through the item's index, never the whole comment table.
TEST_F(IssueQueriesTest, CommentsAreReadThroughTheItemIndex) {
    // Table and column names cannot be bound as parameters, so they are joined into the text; the
    // value is bound.
    for (const std::string table : {"issue_comments", "patch_comments"}) {
        const std::string column = table == "issue_comments" ? "issue_id" : "patch_id";
        auto plan = db->QueryAll(
            bg, "EXPLAIN QUERY PLAN SELECT body FROM " + table + " WHERE " + column + " = ?",
            {int64_t(1)}, [](const RowScanner& row) -> Result<std::string> {
                // SQLite answers with four columns for each step of the plan, and only the last
                // one, the description, is of use.
                int64_t id = 0, parent = 0, unused = 0;
                std::string detail;
                TRY(row.Scan(id, parent, unused, detail));
                return detail;
            });
        ASSERT_TRUE(plan) << plan.error().Message();
        // One step means a single index search with no further work such as sorting.
        ASSERT_EQ(plan->size(), 1u);
        EXPECT_NE(plan->front().find("INDEX idx_" + table + "_" + column), std::string::npos)
            << plan->front();
    }
}

// A page reads a window of an item's comments in their order (creation time, then id), from
// either end or from a comment, up to a number of comments or of body bytes; the rest are
// counted on either side.
TEST_F(IssueQueriesTest, CommentWindows) {
    Create("x");
    Create("y");
    const int64_t id = Get(1).ID;
    std::vector<int64_t> ids;  // comment i (1 to 10) is ids[i - 1]
    for (int i = 1; i <= 10; ++i) {
        // Comments 4 and 5 share their time; comment 8 is long.
        const std::string at = fmt::format("2024-01-{:02}T00:00:00.000Z", i == 5 ? 4 : i);
        // Bodies are 10 bytes, except 100 for comment 8, which the byte bounds below count on.
        ASSERT_TRUE(
            db->AddIssueComment(bg, id, ada, i == 8 ? std::string(100, 'x') : "0123456789", at));
        ids.push_back(db->QueryInt(bg, "SELECT MAX(id) FROM issue_comments")->value());
    }
    // Its time lies among those of issue 1, so an anchor taken by time alone, without checking the
    // issue, would give another window than the newest page.
    ASSERT_TRUE(db->AddIssueComment(bg, Get(2).ID, ada, "other", "2024-01-05T00:00:00.000Z"));
    const int64_t foreign = db->QueryInt(bg, "SELECT MAX(id) FROM issue_comments")->value();
    // shown, earlier and later add up to the 10 comments in every row; an anchor that is not shown
    // is counted on its side. Reading stops at the comment that reaches maxBytes: from the newest
    // with 25, comment 10 makes 10 bytes, 9 makes 20 and 8 makes 120, so 8 is still read. Before
    // comment 5 stands comment 4, which has the same time and a lower id. Around comment 5 with
    // room for 4, comments 6, 4 and 7 are added, so the later side gets the odd one.
    struct Case {
        CommentsFrom from;
        int64_t anchor;
        int maxComments;
        int64_t maxBytes;
        std::vector<int> shown;  // comment numbers, in the order given
        int64_t earlier, later;
    } cases[] = {
        {CommentsFrom::newest, 0, 3, 1000, {8, 9, 10}, 7, 0},
        // The comment that reaches the byte bound is the last one read.
        {CommentsFrom::newest, 0, 100, 25, {8, 9, 10}, 7, 0},
        {CommentsFrom::newest, 0, 100, 10, {10}, 9, 0},
        {CommentsFrom::before, ids[7], 3, 1000, {5, 6, 7}, 4, 3},
        {CommentsFrom::before, ids[4], 2, 1000, {3, 4}, 2, 6},
        {CommentsFrom::after, ids[2], 3, 1000, {4, 5, 6}, 3, 4},
        {CommentsFrom::after, ids[3], 100, 1000, {5, 6, 7, 8, 9, 10}, 4, 0},
        // Around a comment: it stands in the middle, the later side taking a tie, and a side
        // that runs short leaves its room to the other.
        {CommentsFrom::around, ids[4], 3, 1000, {4, 5, 6}, 3, 4},
        {CommentsFrom::around, ids[4], 4, 1000, {4, 5, 6, 7}, 3, 3},
        {CommentsFrom::around, ids[0], 3, 1000, {1, 2, 3}, 0, 7},
        {CommentsFrom::around, ids[9], 3, 1000, {8, 9, 10}, 7, 0},
        {CommentsFrom::around, ids[6], 100, 25, {7, 8}, 6, 2},
        {CommentsFrom::around, ids[8], 100, 1000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 0, 0},
        // Nothing on the anchor's side: the newest page, as past either end.
        {CommentsFrom::before, ids[0], 3, 1000, {8, 9, 10}, 7, 0},
        {CommentsFrom::after, ids[9], 3, 1000, {8, 9, 10}, 7, 0},
        // A comment of another issue, or none, is no anchor.
        {CommentsFrom::before, foreign, 2, 1000, {9, 10}, 8, 0},
        {CommentsFrom::after, 0, 2, 1000, {9, 10}, 8, 0},
        {CommentsFrom::around, foreign, 2, 1000, {9, 10}, 8, 0},
    };
    for (const auto& c : cases) {
        auto window = db->IssueCommentWindow(bg, id, c.from, c.anchor, c.maxComments, c.maxBytes);
        ASSERT_TRUE(window) << window.error().Message();
        std::vector<int64_t> want;
        for (int n : c.shown) want.push_back(ids[n - 1]);
        std::vector<int64_t> got;
        for (const auto& comment : window->Comments) got.push_back(comment.ID);
        const std::string what = fmt::format("from {} anchor {} max {}/{}", int(c.from), c.anchor,
                                             c.maxComments, c.maxBytes);
        EXPECT_EQ(got, want) << what;
        EXPECT_EQ(window->Earlier, c.earlier) << what;
        EXPECT_EQ(window->Later, c.later) << what;
    }
    // The patch side reads its own table the same way.
    EXPECT_TRUE(db->PatchCommentWindow(bg, 1, CommentsFrom::newest, 0, 3, 1000)->Comments.empty());

    // Each window reads its rows in the index's order, sorting nothing, and the counts read the
    // index alone.
    for (const std::string table : {"issue_comments", "patch_comments"}) {
        const std::string column = table == "issue_comments" ? "issue_id" : "patch_id";
        // These texts are written here and not taken from the window methods, so the two must be
        // kept alike by hand. The pair (created_at, id) compares by time first and by id on equal
        // times, which is also the sort order.
        for (const std::string& query :
             {"SELECT body FROM " + table + " WHERE " + column +
                  " = ? AND (created_at, id) < (?, ?) ORDER BY created_at DESC, id DESC",
              "SELECT COUNT(*) FROM " + table + " WHERE " + column +
                  " = ? AND (created_at, id) > (?, ?)"}) {
            auto plan =
                db->QueryAll(bg, "EXPLAIN QUERY PLAN " + query, {int64_t(1), "t", int64_t(1)},
                             [](const RowScanner& row) -> Result<std::string> {
                                 int64_t id = 0, parent = 0, unused = 0;
                                 std::string detail;
                                 TRY(row.Scan(id, parent, unused, detail));
                                 return detail;
                             });
            ASSERT_TRUE(plan) << plan.error().Message();
            // A sort would show as a second step in the plan, a temporary B-tree for ORDER BY.
            ASSERT_EQ(plan->size(), 1u) << query;
            EXPECT_NE(plan->front().find("INDEX idx_" + table + "_order"), std::string::npos)
                << plan->front();
        }
    }

    // Reactions are read for the item and the comments asked for only.
    const int64_t bob = AddUser("bob");
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, std::nullopt, ada, "x"));
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, ids[0], ada, "x"));
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, ids[1], bob, "x"));
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, ids[2], bob, "x"));
    // Gives the target of each reaction read; an empty target is the issue's own body.
    auto reacted = [&](const std::vector<int64_t>& commentIDs) {
        std::vector<std::optional<int64_t>> targets;
        const auto reactions = db->IssueReactionsOf(bg, id, commentIDs);
        for (const auto& r : *reactions) targets.push_back(r.CommentID);
        return targets;
    };
    EXPECT_EQ(reacted({}), std::vector<std::optional<int64_t>>{std::nullopt});
    // The ids are asked for in reverse, yet the result is body, first comment, third comment;
    // bob's reaction on the second is left out.
    EXPECT_EQ(reacted({ids[2], ids[0]}),
              (std::vector<std::optional<int64_t>>{std::nullopt, ids[0], ids[2]}));
}

TEST_F(IssueQueriesTest, OneReactionPerUserAndTarget) {
    Create("x");
    Create("y");
    int64_t id = Get(1).ID;
    int64_t otherIssue = Get(2).ID;
    ASSERT_TRUE(db->AddIssueComment(bg, id, ada, "c", "t"));
    ASSERT_TRUE(db->AddIssueComment(bg, otherIssue, ada, "c", "t"));
    auto comments = *db->ListIssueComments(bg, id);
    int64_t comment = comments[0].ID;
    int64_t foreignComment = (*db->ListIssueComments(bg, otherIssue))[0].ID;
    int64_t bob = AddUser("bob");

    auto reactions = [&] { return *db->ListIssueReactions(bg, id); };
    // Body and comment reactions of one user coexist.
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, std::nullopt, ada, "👍"));
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, comment, ada, "👍"));
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, std::nullopt, bob, "👍"));
    ASSERT_EQ(reactions().size(), 3u);

    // Another emoji replaces the reaction in its row; the same one again removes it.
    auto body = [&](int64_t user) {
        // Passing over reactions with a comment id leaves the one on the issue itself. It is
        // returned as a copy, because the list lives only for the loop.
        for (const auto& r : reactions())
            if (r.UserID == user && !r.CommentID) return std::optional(r);
        return std::optional<Reaction>();
    };
    int64_t rowID = body(ada)->ID;
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, std::nullopt, ada, "🎉"));
    // The same row id shows an update in place and not a removal and a new row.
    EXPECT_EQ(body(ada)->ID, rowID);
    EXPECT_EQ(body(ada)->Emoji, "🎉");
    EXPECT_EQ(reactions().size(), 3u);
    ASSERT_TRUE(db->ToggleIssueReaction(bg, id, std::nullopt, ada, "🎉"));
    EXPECT_FALSE(body(ada));
    EXPECT_EQ(reactions().size(), 2u);

    // A comment of another issue, or none at all, is refused and writes nothing.
    for (int64_t bad : {foreignComment, int64_t{9999}}) {
        auto r = db->ToggleIssueReaction(bg, id, bad, ada, "👍");
        ASSERT_FALSE(r);
        // Wrap adds context to the error, and Is must still find the kind beneath it.
        EXPECT_TRUE(Is(Wrap(r.error(), "react"), ErrCommentNotFound));
    }
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_reactions"), 2);

    // Many clicks at once still leave the user at most one reaction on the body.
    std::vector<std::thread> threads;
    // How the 40 toggles of two emoji interleave is open, so the user may end with one reaction or
    // none, and the check below allows both.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                (void)db->ToggleIssueReaction(bg, id, std::nullopt, ada, t % 2 ? "👍" : "👀");
            }
        });
    }
    for (auto& t : threads) t.join();
    // SQLite treats NULLs as distinct in a UNIQUE constraint, so one that includes comment_id
    // would not by itself stop two reactions on the body.
    EXPECT_LE(Count("SELECT COUNT(*) FROM issue_reactions WHERE user_id = ? AND comment_id IS NULL",
                    {ada}),
              1);
}

// A reaction reads before it writes. While another process holds the write lock it waits for
// the lock, for as long as the busy timeout allows, rather than failing at its first write.
TEST_F(IssueQueriesTest, AReactionWaitsWhileAnotherProcessWrites) {
    Create("x");
    const int64_t id = Get(1).ID;
    // A second handle on the same file has its own connection and so competes for the file's lock,
    // as another process would. The insert below makes sure that it holds the write lock.
    auto other = Open(dir_ / "vellumquire.db");
    ASSERT_TRUE(other) << other.error().Message();
    auto holding = (*other)->Begin(bg);
    ASSERT_TRUE(holding) << holding.error().Message();
    ASSERT_TRUE(
        holding->Exec(bg, "INSERT INTO users (username, created_at) VALUES ('bob', 'now')"));

    std::atomic<bool> started = false;
    // Written by the thread and read only after join, so it needs no lock; started is atomic
    // because both threads use it at once.
    Result<void> reacted;
    std::thread reaction([&] {
        started = true;
        reacted = db->ToggleIssueReaction(bg, id, std::nullopt, ada, "👍");
    });
    while (!started) std::this_thread::yield();
    // Time for the reaction to reach the lock; the outcome below is the same either way.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Commits well inside the 5 second busy timeout that Open sets, so the waiting reaction can go
    // on.
    ASSERT_TRUE(holding->Commit());
    reaction.join();
    // In WAL mode a transaction that has read and then tries to write after another connection
    // committed fails at once, whatever the timeout, so the reaction has to take the write lock
    // before it reads.
    ASSERT_TRUE(reacted) << reacted.error().Message();
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_reactions"), 1);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users WHERE username = 'bob'"), 1);
}

}  // namespace
}  // namespace vq::db
