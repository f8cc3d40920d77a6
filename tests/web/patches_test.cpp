// The patch page's controls for each viewer and status, the check cache's rules of validity,
// and the order of the two limiters in front of a patch upload.
#include "web/views/patches.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "config/config.hpp"
#include "http/respond.hpp"
#include "support/process.hpp"
#include "support/wait.hpp"
#include "web/fixture.hpp"
#include "web/limits.hpp"
#include "web/render.hpp"

namespace vq::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// The first two tests render the patch page from hand-built rows and search the HTML for labels,
// so they need no repository or database. The other two drive a real server: one fills and reads
// the patch check cache under a clock the test moves by hand, the other posts through the handlers
// until a limiter refuses. Both of these need a repository on disk before anything else. The
// limiters outlive a single test, so their counts are right only for users whose ids are not
// shared.
const std::string kPatch =
    "From 1 Mon Sep 17 00:00:00 2001\n"
    "From: Ada <ada@example.org>\n"
    "Date: Wed, 31 Jan 2024 13:05:09 +0000\n"
    "Subject: [PATCH] Add a file\n"
    "\n"
    "---\n"
    "diff --git a/a.txt b/a.txt\n"
    "new file mode 100644\n"
    "--- /dev/null\n"
    "+++ b/a.txt\n"
    "@@ -0,0 +1 @@\n"
    "+a\n";

// What the head block and the description offer, by viewer and status, with a clean check.
TEST(PatchDetailView, ControlsFollowViewerAndStatus) {
    config::Config cfg;
    cfg.MaxTextBodyBytes = 100;
    // The page matches the author by id: alice's 2 equals the AuthorID set below, so she plays the
    // author and bob, with 3, a signed-in stranger.
    const db::SessionUser admin{1, "admin", true, 0, ""}, alice{2, "alice", false, 0, ""},
        bob{3, "bob", false, 0, ""};
    db::Repo repo;
    repo.Name = "r";
    repo.DefaultBranch = "main";
    // One viewer and status with the controls expected for them. An administrator keeps edit and
    // delete in every status but merges and replaces only while the patch is open; the author
    // loses everything once it is closed or merged. A null viewer is somebody not signed in.
    struct Row {
        const db::SessionUser* viewer;
        std::string status;
        bool edit, merge, replace;
        std::string close;  // the close control's label, empty for none
        bool remove;
    } rows[] = {
        {&admin, "open", true, true, true, "Close patch", true},
        {&admin, "closed", true, false, false, "Reopen patch", true},
        {&admin, "merged", true, false, false, "", true},
        {&alice, "open", true, false, true, "", true},
        {&alice, "closed", false, false, false, "", false},
        {&alice, "merged", false, false, false, "", false},
        {&bob, "open", false, false, false, "", false},
        {nullptr, "open", false, false, false, "", false},
    };
    // The verdict stays clean for every row, so a missing merge button can only come from the
    // viewer or the status. The next test varies the verdict instead.
    const gitcmd::ApplyResult clean{"clean", ""};
    for (const auto& row : rows) {
        db::Patch patch;
        patch.ID = 9;
        patch.Number = 4;
        patch.Title = "T";
        patch.Status = row.status;
        patch.AuthorID = 2;
        patch.Version = "0123456789abcdef0123456789abcdef";
        const std::string page = Render([&](html::Builder& b) {
            views::PatchDetail(b, cfg, row.viewer, repo, patch, {}, clean, "conversation", {}, {},
                               {}, {}, {}, {}, {});
        });
        // Names the row in a failure message; a null viewer has no username to read.
        const std::string what =
            (row.viewer ? row.viewer->Username : "anonymous") + " " + row.status;
        // Comparing the search result with the flag checks both directions: a control that is
        // missing and one that should not be there fail alike.
        EXPECT_EQ(page.find("edit-patch-desc") != std::string::npos, row.edit) << what;
        EXPECT_EQ(page.find(">Merge patch<") != std::string::npos, row.merge) << what;
        // The merge form carries the version the page was rendered from, so it is looked for only
        // where a merge button is expected.
        if (row.merge) {
            EXPECT_THAT(page, HasSubstr("name=\"version\" value=\"" + patch.Version + "\""));
        }
        EXPECT_EQ(page.find("Update patch file") != std::string::npos, row.replace) << what;
        // Both labels are checked against the one expected string. "Reopen patch" demands that the
        // close button is absent, and an empty string demands that both are.
        EXPECT_EQ(page.find(">Close patch<") != std::string::npos, row.close == "Close patch")
            << what;
        EXPECT_EQ(page.find(">Reopen patch<") != std::string::npos, row.close == "Reopen patch")
            << what;
        EXPECT_EQ(page.find("Yes, delete") != std::string::npos, row.remove) << what;
        // The verdict shows to everybody.
        EXPECT_THAT(page, HasSubstr("Applies cleanly")) << what;
    }
}

// Viewer and status stay at an administrator and an open patch, the pair that may merge, so what
// changes between the pages comes from the verdict, the tab and the commit data.
TEST(PatchDetailView, VerdictTabsAndCommitCard) {
    config::Config cfg;
    const db::SessionUser admin{1, "admin", true, 0, ""};
    db::Repo repo;
    repo.Name = "r";
    db::Patch patch;
    patch.Number = 4;
    patch.Title = "T";
    patch.Status = "open";
    auto page = [&](const std::optional<gitcmd::ApplyResult>& apply, std::string_view tab,
                    const gitcmd::PatchMeta& meta) {
        return Render([&](html::Builder& b) {
            views::PatchDetail(b, cfg, &admin, repo, patch, {}, apply, tab, {}, meta, {}, {}, {},
                               {}, {});
        });
    };
    // The output holds angle brackets on purpose: git's text has to arrive escaped inside the pre
    // element.
    const std::string conflict =
        page(gitcmd::ApplyResult{"conflict", "error: <a.txt>"}, "conversation", {});
    EXPECT_THAT(conflict, HasSubstr("apply-result apply-conflict"));
    EXPECT_THAT(conflict, HasSubstr("✗</span><span>Has conflicts"));
    EXPECT_THAT(conflict, HasSubstr("<pre class=\"apply-output\">error: &lt;a.txt&gt;</pre>"));
    // A conflict takes the merge button away even from an administrator on an open patch.
    EXPECT_THAT(conflict, Not(HasSubstr("Merge patch")));
    EXPECT_THAT(conflict, HasSubstr("<a href=\"/r/patches/4\" class=\"repo-tab active\" "
                                    "data-label=\"Conversation\">Conversation </a>"));
    EXPECT_THAT(conflict, HasSubstr("No description provided."));

    // No verdict is a state of its own: the page shows no result block and, without a clean check,
    // offers no merge.
    const std::string none = page(std::nullopt, "conversation", {});
    EXPECT_THAT(none, Not(HasSubstr("apply-result")));
    EXPECT_THAT(none, Not(HasSubstr("Merge patch")));

    // An empty subject gets a placeholder, an empty body gets no element, and a date that cannot
    // be parsed is shown as it was sent, in the attribute and in the text.
    const std::string changes = page(std::nullopt, "changes", {"", "", "Ada", "a@x", "not a date"});
    EXPECT_THAT(changes, HasSubstr("<h2 class=\"commit-card-subject commit-card-subject-empty\">"
                                   "No commit message</h2>"));
    EXPECT_THAT(changes, Not(HasSubstr("commit-card-body")));
    EXPECT_THAT(changes, HasSubstr("Ada &lt;a@x&gt;"));
    EXPECT_THAT(changes, HasSubstr("datetime=\"not a date\">not a date</time>"));
    EXPECT_THAT(changes, HasSubstr("Empty diff or no diff available."));
    EXPECT_THAT(changes,
                HasSubstr("class=\"repo-tab active\" data-label=\"Changes\">Changes </a>"));
    // Timeline entries belong to the conversation tab and must not leak into this one.
    EXPECT_THAT(changes, Not(HasSubstr("timeline-item")));
}

class PatchServer : public testing::WebTest {
protected:
    // A bare repository without commits.
    void emptyRepo(const std::string& name) {
        // The repository exists on disk only; a test that also needs its database row creates that
        // itself. The assertion below ends this helper, not the calling test.
        auto made = vq::testing::RunProcess(
            {"git", "init", "-q", "--bare", cfg.ReposDir() + "/" + name + ".git"});
        ASSERT_EQ(made.status, 0) << made.err;
    }
};

// A verdict counts only for the version and references it was made against, and a check that
// could not run is kept one minute.
TEST_F(PatchServer, CachedChecksHoldForTheirVersionAndReferencesOnly) {
    emptyRepo("e");
    // The cache's clock reads this variable by reference, so adding to it ages entries without
    // sleeping. It is installed before the first check so that every entry is stamped with the
    // same clock.
    auto now = vq::testing::ADayIn<util::CacheClock>();
    server->Patches.SetClock([&] { return now; });
    auto r = http::Request::Make("GET", "/e/patches/1");

    // The check fails in a repository without commits, yet it leaves an entry, which keeps the
    // page from running it again on each request.
    EXPECT_FALSE(server->runPatchCheck(*r, "e", 7, "v1", kPatch));
    auto entry = server->currentPatchCheck("e", 7, "v1");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->Result.Status, "error");
    EXPECT_EQ(entry->Result.Output, "");
    // The limit is exclusive: an entry 59 seconds old still counts, one of exactly 60 seconds does
    // not.
    now += 59s;
    EXPECT_TRUE(server->currentPatchCheck("e", 7, "v1"));
    now += 1s;
    EXPECT_FALSE(server->currentPatchCheck("e", 7, "v1"));

    // Stored by hand with the current reference generation, so the lookups below differ from it in
    // one respect at a time.
    server->Patches.Set(7, {{"clean", ""}, "v1", git->RefGeneration("e")});
    EXPECT_TRUE(server->currentPatchCheck("e", 7, "v1"));
    EXPECT_FALSE(server->currentPatchCheck("e", 7, "v2"));
    // Moves the repository to another generation. Version and clock are unchanged, so the
    // generation alone makes the entry stale.
    git->InvalidateRefCache("e");
    EXPECT_FALSE(server->currentPatchCheck("e", 7, "v1"));
    // A verdict lives an hour.
    server->Patches.Set(7, {{"conflict", "x"}, "v1", git->RefGeneration("e")});
    // The clock has stood still since the entry was stored, so these steps test ages of exactly 59
    // and 60 minutes.
    now += 59min;
    EXPECT_TRUE(server->currentPatchCheck("e", 7, "v1"));
    now += 1min;
    EXPECT_FALSE(server->currentPatchCheck("e", 7, "v1"));
}

// The patch limiter is asked first: a post it refuses leaves the upload budget, which avatars
// share, untouched.
TEST_F(PatchServer, PatchLimiterFirstThenTheSharedUploadBudget) {
    emptyRepo("e");
    ASSERT_TRUE(db->CreateRepo(ctx, "e", std::nullopt, false, "main", db::NowISO()));
    // The limiters live as long as the process: ids no other test's users get keep these
    // counters this test's own.
    ASSERT_TRUE(db->Exec(ctx,
                         "INSERT INTO users (id, username, created_at) "
                         "VALUES (7340000, 'limit-filler', 'x')",
                         {}));
    // Created after the filler row, so the ids continue from its high number.
    const int64_t alice = createUser("limit-alice");
    const int64_t bob = createUser("limit-bob");
    // Calls the handler directly, without the router, so the repo parameter is set by hand while
    // withSession still resolves the cookie to a user. The method is a template parameter because
    // patch and avatar handlers both pass through here.
    auto post = [&](int64_t user, auto method, const std::string& path) {
        auto r = http::Request::Make("POST", path, "title=");
        r->header.Set("Content-Type", "application/x-www-form-urlencoded");
        r->header.Set("Cookie", "session=" + signIn(user));
        r->SetParam("repo", "e");
        http::ResponseRecorder w;
        withSession(w, *r, [&](http::ResponseWriter& out, http::Request& req) {
            (server.get()->*method)(out, req);
        });
        return w.code();
    };
    // Must equal the key the server builds for a signed-in user, or the test would spend a
    // different counter from the one the post meets.
    const std::string key = "u" + std::to_string(alice);
    // Ten uses are the whole allowance, so the post below is the eleventh and is refused.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(newPatchLimiter.Allow(key));
    EXPECT_EQ(post(alice, &Server::createPatch, "/e/patches"), 429);
    // All ten uploads are still free, so the refused post took none. The refusal after them shows
    // that the budget really ends at ten.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(uploadLimiter.Allow(key)) << i;
    EXPECT_FALSE(uploadLimiter.Allow(key));

    // Ten patch posts (each refused later, for want of a file) spend bob's upload budget.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(post(bob, &Server::createPatch, "/e/patches"), 200);
    // This is bob's first avatar post, but the eleventh charge on the budget his patches used up.
    EXPECT_EQ(post(bob, &Server::uploadAvatar, "/settings/avatar"), 429);
}

}  // namespace
}  // namespace vq::web
