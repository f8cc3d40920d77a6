/*
 * Covers repositories and their labels: creation, lookup by name, listing with search and paging,
 * settings, deletion, and the lists that span repositories. Make and NamesOf keep the tests short,
 * the first storing a repository with plain defaults and the second reducing a result to its names
 * in order. Where a test needs rows from other parts of the schema, such as issues or CI runs, it
 * inserts them with raw SQL and passes on the new ids. Expected failures are told apart by
 * IsUniqueViolation, while "not found" is an empty optional inside a successful result.
 */
#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include "family_fixture.hpp"

namespace vq::db {
namespace {

using Names = std::vector<std::string>;

class RepoQueriesTest : public testing::FamilyTest {
protected:
    // Reports a failed creation and then returns an empty Repo, because ASSERT cannot leave a
    // function that returns a value. The fixed default time keeps rows equal in age unless a test
    // sets its own.
    Repo Make(std::string_view name, std::optional<std::string> description = std::nullopt,
              bool isPrivate = false, std::string_view createdAt = "2024-01-01T00:00:00.000Z") {
        auto r = db->CreateRepo(bg, name, description, isPrivate, "main", createdAt);
        EXPECT_TRUE(r) << r.error().Message();
        return r.value_or(Repo{});
    }

    // Keeps the order of the input, so comparing the names checks the sort order as well as the
    // members.
    std::vector<std::string> NamesOf(const std::vector<Repo>& repos) {
        std::vector<std::string> out;
        for (const auto& r : repos) out.push_back(r.Name);
        return out;
    }
};

TEST_F(RepoQueriesTest, CreateReadsTheStoredRowBack) {
    Repo r = Make("tool", std::nullopt, false, "2024-02-03T04:05:06.007Z");
    // From here on, the values not passed to CreateRepo are checked too: unpinned, both sequences
    // at 0, no templates, and user labels off.
    EXPECT_GT(r.ID, 0);
    EXPECT_EQ(r.Name, "tool");
    EXPECT_EQ(r.Description, std::nullopt);
    EXPECT_FALSE(r.IsPrivate);
    EXPECT_FALSE(r.IsPinned);
    EXPECT_EQ(r.DefaultBranch, "main");
    EXPECT_EQ(r.CreatedAt, "2024-02-03T04:05:06.007Z");
    EXPECT_EQ(r.IssueSeq, 0);
    EXPECT_EQ(r.PatchSeq, 0);
    EXPECT_EQ(r.IssueTemplate, std::nullopt);
    EXPECT_EQ(r.PatchTemplate, std::nullopt);
    EXPECT_FALSE(r.AllowUserLabels);

    Repo described = *db->CreateRepo(bg, "lib", "a library", true, "trunk", "t");
    EXPECT_EQ(described.Description, "a library");
    EXPECT_TRUE(described.IsPrivate);
    EXPECT_EQ(described.DefaultBranch, "trunk");

    // A taken name is an error the caller can recognise, not an empty result.
    auto taken = db->CreateRepo(bg, "tool", std::nullopt, false, "main", "t");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(IsUniqueViolation(taken.error()));
}

TEST_F(RepoQueriesTest, LookupsByName) {
    // Names that differ just in letter case can exist side by side, which is why the folding
    // lookup needs a rule for choosing.
    Repo upper = Make("Tool");
    Repo lower = Make("tool");
    Repo secret = Make("secret", std::nullopt, true);

    EXPECT_EQ((*db->RepoByName(bg, "tool"))->ID, lower.ID);
    EXPECT_FALSE(*db->RepoByName(bg, "TOOL"));
    // An exact match wins: "tool" and "Tool" find their own rows. "TOOL" and "tOoL" match neither
    // exactly, and both give "Tool", which is here the first created and also the first in byte
    // order. "tools" shows that the whole name has to match, not a prefix.
    struct Case {
        std::string_view text;
        std::optional<int64_t> want;
    } folds[] = {{"tool", lower.ID},
                 {"Tool", upper.ID},
                 {"TOOL", upper.ID},
                 {"tOoL", upper.ID},
                 {"tools", std::nullopt}};
    for (const auto& c : folds) {
        auto r = db->RepoByNameFold(bg, c.text);
        ASSERT_TRUE(r) << c.text;
        // Turns the optional repository into an optional id, so found and not found go through one
        // comparison.
        EXPECT_EQ(*r ? std::optional((*r)->ID) : std::nullopt, c.want) << c.text;
    }

    EXPECT_FALSE(*db->GetRepo(bg, "secret", false)) << "private is missing without permission";
    EXPECT_EQ((*db->GetRepo(bg, "secret", true))->ID, secret.ID);
    EXPECT_EQ((*db->GetRepo(bg, "tool", false))->ID, lower.ID);
    // A missing name gives the same empty result as a private one seen without permission, so a
    // caller cannot tell the two apart.
    auto missing = db->GetRepo(bg, "nothing", true);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
}

TEST_F(RepoQueriesTest, ListAndCountWithSearchVisibilityAndOrder) {
    // The creation times differ from both the insertion order and the name order, so a list that
    // came back in the wrong order would show.
    Make("beta", "Handles 100% of cases", false, "2024-01-02T00:00:00.000Z");
    Make("a_b", std::nullopt, false, "2024-01-03T00:00:00.000Z");
    Make("axb", "plain", false, "2024-01-04T00:00:00.000Z");
    Repo pinned = Make("zeta", std::nullopt, false, "2024-01-01T00:00:00.000Z");
    Make("hidden", "Secret axb", true, "2024-01-05T00:00:00.000Z");
    Make("Alpha", "ALPHA stuff", false, "2024-01-06T00:00:00.000Z");
    // The second of the three flags pins the repository. zeta is last by name and oldest by time,
    // yet must lead the full listings below.
    ASSERT_TRUE(db->UpdateRepoSettings(bg, pinned.ID, std::nullopt, false, true, false, "main",
                                       std::nullopt, std::nullopt));

    struct Case {
        bool canSeePrivate;
        std::string search;  // empty: no search
        std::string sort;
        Names want;
    } cases[] = {
        {false, "", "name", {"zeta", "Alpha", "a_b", "axb", "beta"}},
        {true, "", "name", {"zeta", "Alpha", "a_b", "axb", "beta", "hidden"}},
        {true, "", "created", {"zeta", "Alpha", "hidden", "axb", "a_b", "beta"}},
        {false, "", "", {"zeta", "Alpha", "axb", "a_b", "beta"}},
        {true, "a_b", "name", {"a_b"}},
        {true, "100%", "name", {"beta"}},
        {false, "axb", "name", {"axb"}},
        {true, "axb", "name", {"axb", "hidden"}},
        {true, "alpha", "name", {"Alpha"}},
        {true, "STUFF", "name", {"Alpha"}},
        {true, "nothing", "name", {}},
        {true, "%", "name", {"beta"}},
        {true, "\\", "name", {}},
        // Past any bound a pattern could have: the text is matched, never parsed.
        {true, std::string(50001, 'a'), "name", {}},
        {true, std::string(25001, '%'), "name", {}},
        {true, std::string(25001, '_'), "name", {}},
    };
    for (const auto& c : cases) {
        // Cuts the 50001-character searches down to something readable in a failure message.
        const std::string shown = c.search.substr(0, 20);
        auto list = db->ListRepos(bg, c.canSeePrivate, c.search, c.sort, 20, 0);
        ASSERT_TRUE(list) << shown << ": " << list.error().Message();
        EXPECT_EQ(NamesOf(*list), c.want) << shown << " " << c.sort << " " << c.canSeePrivate;
        // The count has to apply the same visibility and search rules as the list. The two can be
        // compared directly because no case has more than the 20 rows of a page.
        EXPECT_EQ(db->CountRepos(bg, c.canSeePrivate, c.search), int64_t(c.want.size())) << shown;
    }

    // Paging.
    EXPECT_EQ(NamesOf(*db->ListRepos(bg, true, "", "name", 2, 2)), (Names{"a_b", "axb"}));
    EXPECT_EQ(NamesOf(*db->ListRepos(bg, true, "", "name", 20, 20)), Names{})
        << "past the end: empty, no error";
}

TEST_F(RepoQueriesTest, SettingsRenameDefaultBranchAndDelete) {
    Repo r = Make("tool", "desc");
    ASSERT_TRUE(db->UpdateRepoSettings(bg, r.ID, "new desc", true, true, true, "dev", "issue tmpl",
                                       "patch tmpl"));
    // The first star unwraps the Result and the second the optional, which yields a copy that
    // later updates do not change.
    Repo got = **db->RepoByName(bg, "tool");
    EXPECT_EQ(got.Description, "new desc");
    EXPECT_TRUE(got.IsPrivate);
    EXPECT_TRUE(got.IsPinned);
    EXPECT_TRUE(got.AllowUserLabels);
    EXPECT_EQ(got.DefaultBranch, "dev");
    EXPECT_EQ(got.IssueTemplate, "issue tmpl");
    EXPECT_EQ(got.PatchTemplate, "patch tmpl");
    // The call writes the whole set of settings. An absent description or template clears the
    // stored text; it does not mean "leave as it is", so a caller must pass the values it wants to
    // keep.
    ASSERT_TRUE(db->UpdateRepoSettings(bg, r.ID, std::nullopt, false, false, false, "main",
                                       std::nullopt, std::nullopt));
    got = **db->RepoByName(bg, "tool");
    EXPECT_EQ(got.Description, std::nullopt);
    EXPECT_EQ(got.IssueTemplate, std::nullopt);
    EXPECT_EQ(got.PatchTemplate, std::nullopt);
    EXPECT_FALSE(got.IsPrivate || got.IsPinned || got.AllowUserLabels);

    // Changes this one column, for callers that do not have the other settings at hand.
    ASSERT_TRUE(db->SetDefaultBranch(bg, r.ID, "trunk"));
    EXPECT_EQ((*db->RepoByName(bg, "tool"))->DefaultBranch, "trunk");

    Make("other");
    // The refused rename leaves the repository under its old name, so the next rename starts from
    // "tool".
    auto taken = db->RenameRepo(bg, r.ID, "other");
    ASSERT_FALSE(taken);
    EXPECT_TRUE(IsUniqueViolation(taken.error()));
    ASSERT_TRUE(db->RenameRepo(bg, r.ID, "renamed"));
    EXPECT_FALSE(*db->RepoByName(bg, "tool"));
    // The id survives the rename, so rows that point to the repository by id still belong to it.
    EXPECT_EQ((*db->RepoByName(bg, "renamed"))->ID, r.ID);

    // Ids and names that do not exist change nothing and are no error.
    EXPECT_TRUE(db->RenameRepo(bg, 999, "x"));
    EXPECT_TRUE(db->DeleteRepo(bg, 999));
    EXPECT_TRUE(db->DeleteRepoByName(bg, "missing"));

    ASSERT_TRUE(db->DeleteRepoByName(bg, "other"));
    EXPECT_FALSE(*db->RepoByName(bg, "other"));
    ASSERT_TRUE(db->DeleteRepo(bg, r.ID));
    // Both repositories are gone, "other" by its name and the renamed one by its id.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM repositories"), 0);
}

TEST_F(RepoQueriesTest, DeletingARepositoryTakesEverythingOfIt) {
    int64_t ada = AddUser("ada");
    Repo r = Make("tool");
    Repo kept = Make("kept");
    const std::string now = NowISO();
    // Gives both repositories the same set of rows, one per table. After one is deleted, a count
    // of 1 shows two things at once: 2 would mean rows left behind, and 0 would mean the kept
    // repository lost its own.
    for (int64_t repo : {r.ID, kept.ID}) {
        // Parents are inserted before their children, because the new id is needed for the rows
        // that refer to it: issue, then comment, then the reaction that names both.
        int64_t issue =
            db->Exec(
                  bg,
                  "INSERT INTO issues (repo_id, author_id, number, title, created_at, updated_at) "
                  "VALUES (?, ?, 1, 'i', ?, ?)",
                  {repo, ada, now, now})
                ->LastInsertId;
        int64_t patch =
            db->Exec(bg,
                     "INSERT INTO patches (repo_id, number, title, patch_content, created_at, "
                     "updated_at) VALUES (?, 1, 'p', 'x', ?, ?)",
                     {repo, now, now})
                ->LastInsertId;
        int64_t comment =
            db->Exec(bg,
                     "INSERT INTO issue_comments (issue_id, body, created_at) VALUES (?, 'c', ?)",
                     {issue, now})
                ->LastInsertId;
        // This row hangs on an issue, a comment and a user. The user stays, so it has to go by way
        // of the issue or the comment.
        ASSERT_TRUE(db->Exec(bg,
                             "INSERT INTO issue_reactions (issue_id, comment_id, user_id, emoji) "
                             "VALUES (?, ?, ?, 'x')",
                             {issue, comment, ada}));
        int64_t label = AddLabel(repo, "bug");
        // A link row has two parents, the issue and the label, and both belong to the repository
        // being deleted.
        ASSERT_TRUE(db->Exec(bg, "INSERT INTO issue_labels (issue_id, label_id) VALUES (?, ?)",
                             {issue, label}));
        ASSERT_TRUE(db->Exec(bg, "INSERT INTO patch_labels (patch_id, label_id) VALUES (?, ?)",
                             {patch, label}));
        int64_t release =
            db->Exec(bg, "INSERT INTO releases (repo_id, name, created_at) VALUES (?, 'r', ?)",
                     {repo, now})
                ->LastInsertId;
        ASSERT_TRUE(db->Exec(bg,
                             "INSERT INTO release_assets (release_id, filename, size, created_at) "
                             "VALUES (?, 'f', 1, ?)",
                             {release, now}));
        int64_t run =
            db->Exec(bg, "INSERT INTO ci_runs (repo_id, trigger_source) VALUES (?, 'push')", {repo})
                ->LastInsertId;
        // Steps carry no repository id here; they reach the repository through their run.
        ASSERT_TRUE(db->Exec(bg, "INSERT INTO ci_steps (run_id, name) VALUES (?, 's')", {run}));
        ASSERT_TRUE(db->Exec(
            bg, "INSERT INTO ci_secrets (repo_id, name, value) VALUES (?, 'S', 'v')", {repo}));
        ASSERT_TRUE(db->Exec(bg, "INSERT INTO ci_run_counters (repo_id, last_run_id) VALUES (?, 1)",
                             {repo}));
        ASSERT_TRUE(db->Exec(bg,
                             "INSERT INTO registry_tags (repo_id, image, tag, digest, updated_at) "
                             "VALUES (?, 'i', 't', 'd', ?)",
                             {repo, now}));
    }
    ASSERT_TRUE(db->DeleteRepo(bg, r.ID));
    // A new table that holds repository data needs a row in the loop above and its name here, or
    // its clean-up goes unchecked.
    for (auto table : {"issues", "patches", "issue_comments", "issue_reactions", "labels",
                       "issue_labels", "patch_labels", "releases", "release_assets", "ci_runs",
                       "ci_steps", "ci_secrets", "ci_run_counters", "registry_tags"}) {
        EXPECT_EQ(Count(fmt::format("SELECT COUNT(*) FROM {}", table)), 1)
            << table << ": only the kept repository's";
    }
    // Users do not belong to a repository, so the author of the deleted issue remains.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM users"), 1);
}

TEST_F(RepoQueriesTest, AllRepoRefsAndCounts) {
    EXPECT_TRUE(db->AllRepoRefs(bg)->empty());
    // Created in reverse order of name, so the name order expected from AllRepoCounts cannot come
    // from the ids.
    Repo b = Make("b");
    Repo a = Make("a");
    ASSERT_TRUE(db->SetDefaultBranch(bg, b.ID, "trunk"));
    const std::string now = NowISO();
    // Issue 1 is closed and issues 2 and 3 are open. A count of 3 later on shows that status is
    // not filtered.
    for (int n = 1; n <= 3; ++n) {
        ASSERT_TRUE(
            db->Exec(bg,
                     "INSERT INTO issues (repo_id, number, title, status, created_at, updated_at) "
                     "VALUES (?, ?, 'i', ?, ?, ?)",
                     {b.ID, n, n == 1 ? "closed" : "open", now, now}));
    }
    ASSERT_TRUE(db->Exec(
        bg,
        "INSERT INTO patches (repo_id, number, title, patch_content, created_at, updated_at) "
        "VALUES (?, 1, 'p', 'x', ?, ?)",
        {a.ID, now, now}));

    auto refs = db->AllRepoRefs(bg);
    ASSERT_TRUE(refs);
    ASSERT_EQ(refs->size(), 2u);
    // A set leaves the order of AllRepoRefs out of the comparison; only the contents matter here.
    std::set<std::tuple<int64_t, std::string, std::string>> got;
    for (const auto& r : *refs) got.insert({r.ID, r.Name, r.DefaultBranch});
    EXPECT_EQ(got, (std::set<std::tuple<int64_t, std::string, std::string>>{{a.ID, "a", "main"},
                                                                            {b.ID, "b", "trunk"}}));

    auto counts = db->AllRepoCounts(bg);
    ASSERT_TRUE(counts);
    ASSERT_EQ(counts->size(), 2u);
    // Here the order does matter: by name, "a" before "b".
    EXPECT_EQ((*counts)[0].Name, "a");
    EXPECT_EQ((*counts)[0].ID, a.ID);
    // A repository without any issues or patches still has its entry, with 0 in that column. The 3
    // issues and 1 patch belong to different repositories, so a mix-up between the two would show.
    EXPECT_EQ((*counts)[0].Issues, 0);
    EXPECT_EQ((*counts)[0].Patches, 1);
    EXPECT_EQ((*counts)[1].Name, "b");
    EXPECT_EQ((*counts)[1].Issues, 3) << "any status";
    EXPECT_EQ((*counts)[1].Patches, 0);
}

TEST_F(RepoQueriesTest, Labels) {
    Repo r = Make("tool");
    Repo other = Make("other");
    EXPECT_TRUE(db->ListLabels(bg, r.ID)->empty());
    ASSERT_TRUE(db->CreateLabel(bg, r.ID, "alpha", "#ff0000", "t1"));
    ASSERT_TRUE(db->CreateLabel(bg, r.ID, "Zeta", "#00ff00", "t2"));
    ASSERT_TRUE(db->CreateLabel(bg, other.ID, "alpha", "#0000ff", "t3"))
        << "names are per repository";
    // The colour differs, but the name within the repository is what has to be unique.
    auto dup = db->CreateLabel(bg, r.ID, "alpha", "#000000", "t4");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(IsUniqueViolation(dup.error()));

    auto labels = db->ListLabels(bg, r.ID);
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), 2u);
    EXPECT_EQ((*labels)[0].Name, "Zeta") << "byte order: capitals first";
    // Refers into labels, which stays unchanged for the rest of the test, so the id is still
    // usable after the row has been deleted.
    const Label& alpha = (*labels)[1];
    EXPECT_EQ(alpha.Name, "alpha");
    EXPECT_EQ(alpha.RepoID, r.ID);
    EXPECT_EQ(alpha.Color, "#ff0000");
    EXPECT_EQ(alpha.CreatedAt, "t1");

    EXPECT_EQ((*db->LabelInRepo(bg, alpha.ID, r.ID))->Name, "alpha");
    // The label exists; asking with the wrong repository id gives an empty result, so an id alone
    // is not enough to reach it.
    EXPECT_FALSE(*db->LabelInRepo(bg, alpha.ID, other.ID)) << "another repository's label";

    // Attaches the label to a real issue, so that its deletion has a link row to remove and an
    // issue to leave in place.
    int64_t issue = db->Exec(bg,
                             "INSERT INTO issues (repo_id, number, title, created_at, updated_at) "
                             "VALUES (?, 1, 'i', 't', 't')",
                             {r.ID})
                        ->LastInsertId;
    ASSERT_TRUE(db->Exec(bg, "INSERT INTO issue_labels (issue_id, label_id) VALUES (?, ?)",
                         {issue, alpha.ID}));
    ASSERT_TRUE(db->DeleteLabel(bg, alpha.ID));
    EXPECT_FALSE(*db->LabelInRepo(bg, alpha.ID, r.ID));
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issue_labels"), 0) << "links go with the label";
    EXPECT_EQ(Count("SELECT COUNT(*) FROM issues"), 1);
}

TEST(RepoHelpers, PlaceholdersAndArgs) {
    // One question mark per value with ", " between them and none at the end; zero values give an
    // empty string.
    EXPECT_EQ(placeholders(0), "");
    EXPECT_EQ(placeholders(1), "?");
    EXPECT_EQ(placeholders(3), "?, ?, ?");
    EXPECT_EQ(int64Args({7, 8, 9}).size(), 3u);
    // The arguments keep the order of the input, so the second one holds 8 as a 64-bit integer.
    EXPECT_EQ(std::get<int64_t>(int64Args({7, 8, 9})[1].Get()), 8);
}

}  // namespace
}  // namespace vq::db
