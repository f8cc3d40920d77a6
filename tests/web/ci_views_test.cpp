// The small pieces of the CI pages: durations, queue titles, run numbers, stored overrides,
// and what the two pages show of a run for each kind of viewer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "config/config.hpp"
#include "web/views/ci.hpp"

namespace vq::web::views {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Minutes never roll over into hours, so three hours and five seconds read "180m 5s", and a zero
// second part is left out. No text comes back when either end is missing or unreadable, when a
// time has no zone, or when the end lies before the start.
TEST(CiDuration, WholeSecondsThenMinutesWithoutHours) {
    struct Case {
        std::optional<std::string> start, end;
        std::string want;
    };
    const std::string t0 = "2024-05-01T10:00:00Z";
    const std::vector<Case> cases = {
        {t0, "2024-05-01T10:00:59Z", "59s"},
        {t0, "2024-05-01T10:01:00Z", "1m"},
        {t0, "2024-05-01T10:01:01Z", "1m 1s"},
        {t0, "2024-05-01T13:00:05Z", "180m 5s"},
        {t0, t0, "0s"},
        // The fraction is cut off, never rounded.
        {"2024-05-01T10:00:00.100Z", "2024-05-01T10:00:02.000Z", "1s"},
        {"2024-05-01T10:00:00.000Z", "2024-05-01T10:00:01.900Z", "1s"},
        // Offsets count.
        {"2024-05-01T12:00:00+02:00", "2024-05-01T10:00:30Z", "30s"},
        {"2024-05-01T10:00:05Z", t0, ""},
        {t0, std::nullopt, ""},
        {std::nullopt, t0, ""},
        {t0, "2024-05-01 10:00:59", ""},
        {t0, "soon", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start.value_or("-") + " .. " + c.end.value_or("-"));
        EXPECT_EQ(ciDuration(c.start, c.end), c.want);
    }
}

// The position counts the run itself, so position 3 means 2 runs ahead and position 1 is next.
// Zero and below give the plain sentence without a count.
TEST(CiQueueTitle, NamesTheRunsAhead) {
    const std::vector<std::pair<int, std::string>> cases = {
        {-1, "Waiting in the build queue"},
        {0, "Waiting in the build queue"},
        {1, "Waiting in the build queue — next up"},
        {2, "Waiting in the build queue — 1 run ahead"},
        {3, "Waiting in the build queue — 2 runs ahead"},
        {12, "Waiting in the build queue — 11 runs ahead"},
    };
    for (const auto& [position, want] : cases) EXPECT_EQ(ciQueueTitle(position), want);
}

// The number within the repository wins once it is set; until then the table-wide ID stands in, so
// a run is never without a number.
TEST(CiRunNumber, TheRepositoryNumberElseTheID) {
    db::CiRun run;
    run.ID = 41;
    EXPECT_EQ(ciRunNumber(run), "41");
    run.RepoRunID = 3;
    EXPECT_EQ(ciRunNumber(run), "3");
}

TEST(CiOverrides, ByNameInByteOrderOrNoneAtAll) {
    using Rows = std::vector<std::pair<std::string, std::string>>;
    // The stored text is taken whole or not at all: one value that is not a string, like the null
    // beside "A", empties the entire list. An empty string is a valid value and is kept. Byte
    // order puts "B" (0x42) before "_" (0x5F) and both before "a" (0x61).
    const std::vector<std::pair<std::optional<std::string>, Rows>> cases = {
        {std::nullopt, {}},
        {"", {}},
        {"{}", {}},
        {"not json", {}},
        {"[\"A\"]", {}},
        {"\"A\"", {}},
        {"{\"A\": 1}", {}},
        {"{\"A\": \"x\", \"B\": null}", {}},
        {"{\"b\": \"1\", \"B\": \"2\", \"a\": \"\", \"_\": \"<3\"}",
         {{"B", "2"}, {"_", "<3"}, {"a", ""}, {"b", "1"}}},
    };
    for (const auto& [stored, want] : cases) {
        SCOPED_TRACE(stored.value_or("(none)"));
        Rows got;
        for (const auto& v : ciOverrides(stored)) {
            // Overrides reuse the type of declared variables: the stored value travels in Default,
            // and Description stays empty.
            EXPECT_EQ(v.Description, "");
            got.emplace_back(v.Name, v.Default);
        }
        EXPECT_EQ(got, want);
    }
}

// The base run for the page tests, which change only the fields they care about. Its ID, 7, and
// its number in the repository, 2, differ on purpose of telling them apart: headings show #2,
// while form addresses use 7.
db::CiRun run(std::string status) {
    db::CiRun r;
    r.ID = 7;
    r.RepoRunID = 2;
    r.TriggerSource = "manual";
    r.CommitSHA = "0123456789abcdef";
    r.CommitBranch = "feature/x";
    r.Status = std::move(status);
    r.CreatedAt = "2024-05-01 10:00:00";
    r.TriggeredByUsername = "admin";
    return r;
}

// Two signed-in viewers, one of them the administrator. A visitor who is not signed in is passed
// as a null pointer instead.
struct Viewers {
    db::SessionUser admin, other;
    Viewers() {
        admin.Username = "admin";
        admin.IsAdmin = true;
        other.Username = "bob";
    }
};

// Renders the run page to text. The refresh flag is the viewer's wish and the position is the
// place in the queue; the page still decides from the run's status whether either has an effect.
std::string detail(const db::SessionUser* viewer, const db::CiRun& r,
                   const std::vector<db::CiStep>& steps, bool refresh, int position,
                   const std::vector<db::CiArtifact>& artifacts = {}) {
    config::Config cfg;
    cfg.OwnerDisplayName = "Ada Owner";
    db::Repo repo;
    repo.Name = "app";
    html::Builder b;
    CiStepLogs logs;
    // The logs are matched to the steps by index, so exactly one entry is pushed for each step,
    // even for a step whose log is empty.
    for (const auto& step : steps) {
        logs.push_back(
            std::make_shared<const html::TrustedHTML>(CiStepLog(step.Log, step.LogOmitted)));
    }
    CiRunDetail(b, cfg, viewer, repo, r, steps, logs, refresh, position, artifacts);
    return b.Take();
}

// One page after another, from a waiting run to a finished one, each checked for what it offers
// the viewer as well as for what it must leave out.
TEST(CiRunDetail, ActiveAndFinishedRunsForEachViewer) {
    Viewers v;
    const auto queued = run("queued");
    // Position 3 must show as 2 runs ahead, both in the pill's title and in the waiting block.
    std::string page = detail(&v.admin, queued, {}, true, 3);
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"3\">"));
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-status-pill ci-status-queued\" title=\"Waiting "
                                "in the build queue — 2 runs ahead\">queued</span> Pipeline #2"));
    EXPECT_THAT(page, HasSubstr("<div class=\"ci-step-pending\"><span class=\"text-muted\">Waiting "
                                "in the build queue — 2 runs ahead</span>"));
    EXPECT_THAT(page, HasSubstr("href=\"/app/tree/feature/x\" class=\"badge\">feature/x</a>"));
    // The run was started by "admin", which the page shows under the owner's display name from the
    // configuration.
    EXPECT_THAT(page, HasSubstr("triggered by manual (Ada Owner)"));
    EXPECT_THAT(page, HasSubstr("<a class=\"btn btn-secondary\" href=\"?refresh=off\">Pause "
                                "refresh</a>"));
    // An active run can be cancelled but not retried; the finished run below has it the other way
    // round.
    EXPECT_THAT(page, HasSubstr("action=\"/app/ci/7/cancel\""));
    EXPECT_THAT(page, Not(HasSubstr("/retry")));

    // With refresh switched off the meta tag goes and the link turns into "Resume refresh". This
    // viewer is signed in but not an administrator, so there is no cancel form.
    page = detail(&v.other, queued, {}, false, 0);
    EXPECT_THAT(page, Not(HasSubstr("http-equiv")));
    EXPECT_THAT(page, HasSubstr("href=\"?\">Resume refresh</a>"));
    EXPECT_THAT(page, Not(HasSubstr("/cancel")));

    auto pending = run("pending");
    pending.TriggerSource = "push";
    pending.TriggeredByUsername.reset();
    page = detail(nullptr, pending, {}, true, 0);
    EXPECT_THAT(page, HasSubstr(">Waiting to start…</span>"));
    // The closing tag right after "push" proves that no empty brackets are left when the run has
    // no user.
    EXPECT_THAT(page, HasSubstr(">triggered by push</span>"));

    auto done = run("success");
    // The names are stored as "b" then "A" and one value holds markup, so the list below shows
    // both the sorting and the escaping.
    done.VariableOverrides = R"({"b":"2","A":"<1>"})";
    std::vector<db::CiStep> steps(3);
    steps[0].Name = "build";
    // A running step inside a finished run shows that a step's block opens by its own status and
    // not by the run's.
    steps[0].Status = "running";
    steps[1].Name = "test";
    steps[1].Status = "success";
    steps[1].Log = "ok <b>\n";
    steps[2].Name = "empty";
    steps[2].Status = "success";
    page = detail(&v.admin, done, steps, true, 0);
    // Refresh was asked for, yet a finished run gets neither the meta tag nor the link, as nothing
    // on it will change.
    EXPECT_THAT(page, Not(HasSubstr("http-equiv")));
    EXPECT_THAT(page, Not(HasSubstr("refresh</a>")));
    EXPECT_THAT(page, HasSubstr("action=\"/app/ci/7/retry\""));
    EXPECT_THAT(page, HasSubstr("<dl class=\"ci-vars-list\"><dt><code>A</code></dt><dd>&lt;1&gt;"
                                "</dd><dt><code>b</code></dt><dd>2</dd></dl>"));
    EXPECT_THAT(page, HasSubstr("<details class=\"ci-step ci-step-running\" open>"));
    EXPECT_THAT(page, HasSubstr("Running…"));
    EXPECT_THAT(page, HasSubstr("<pre class=\"ci-step-log\">ok &lt;b&gt;\n</pre>"));
    // A finished step without output ends right after its summary, with no empty log block.
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-step-name\">empty</span></summary></details>"));
    page = detail(&v.other, done, {}, true, 0);
    EXPECT_THAT(page, Not(HasSubstr("/retry")));
    EXPECT_THAT(page, Not(HasSubstr("ci-notice")));

    // A run kept from its steps says why under its header: the setup step's first line. A
    // setup that went well, or another step that failed, says nothing there.
    for (const auto& [status, log, shown] :
         {std::tuple{"skipped", "Skipped: Docker/Podman not available", true},
          std::tuple{"failure", "Error: failed to pull image <x>\nat layer 2\n", true},
          std::tuple{"success", "", false}}) {
        std::vector<db::CiStep> setup(2);
        setup[0].Name = "pipeline setup";
        setup[0].Status = status;
        setup[0].Log = log;
        // This name only begins like the setup step's. Its error must not become the notice, so
        // the name has to match in full.
        setup[1].Name = "pipeline setup x";
        setup[1].Status = "failure";
        setup[1].Log = "Error: another step";
        page = detail(nullptr, run(status), setup, true, 0);
        // Without a newline find gives npos, and substr then takes the whole text, so a one-line
        // log works as well.
        const std::string line = std::string(log).substr(0, std::string(log).find('\n'));
        // The notice has to stand directly between the header and the steps, so the markup on both
        // sides is part of the text searched for.
        EXPECT_EQ(page.find("</div></div><p class=\"ci-notice\">" + html::Escape(line) +
                            "</p><div class=\"ci-steps\">") != std::string::npos,
                  shown)
            << status;
        EXPECT_THAT(page, Not(HasSubstr("<p class=\"ci-notice\">Error: another step")));
    }
}

// A step's name, output and artifact names are whatever bytes the run brought: the page shows
// them as UTF-8, U+FFFD for a NUL and for each byte outside UTF-8.
TEST(CiRunDetail, StepBytesThatAreNotTextShowAsReplacements) {
    using namespace std::string_literals;
    std::vector<db::CiStep> steps(1);
    // The "s" suffix makes a std::string that knows its length; a plain literal would end at the
    // first NUL and the test would lose its point.
    steps[0].Name = "n\0ame\xff"s;
    steps[0].Status = "failure";
    // The 0xC3 opens a two-byte character but "(" follows, so only 0xC3 is replaced and "(" stays.
    // The bytes ED A0 80 would encode a surrogate, which UTF-8 forbids, and they give three
    // replacements, one a byte. The valid C3 A9 passes through.
    steps[0].Log = "a\0b\xff\xc3(\xed\xa0\x80 caf\xc3\xa9 <\n"s;
    db::CiArtifact artifact;
    artifact.ID = 3;
    artifact.Filename = "out\0.bin"s;
    const std::string page = detail(nullptr, run("failure"), steps, true, 0, {artifact});
    EXPECT_TRUE(ValidUTF8(page));
    // A NUL is valid UTF-8, so the check above would let it pass and it needs a search of its own.
    EXPECT_EQ(page.find('\0'), std::string::npos);
    const std::string bad = "\uFFFD";
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-step-name\">n" + bad + "ame" + bad + "</span>"));
    EXPECT_THAT(page, HasSubstr("<pre class=\"ci-step-log\">a" + bad + "b" + bad + bad + "(" + bad +
                                bad + bad + " caf\u00e9 &lt;\n</pre>"));
    EXPECT_THAT(page, HasSubstr("class=\"ci-artifact-name\">out" + bad + ".bin</a>"));
}

// A log cut for the page starts at its next whole line near the cut, or at its next whole
// character, and says how much of it is not shown.
TEST(CiRunDetail, ACutLogSaysWhatItLeavesOut) {
    // "omitted" counts the bytes already missing in front of the log. The notice adds those the
    // page itself skips to reach a clean start.
    struct Case {
        std::string log;
        int64_t omitted;
        std::string notice, shown;
    } cases[] = {
        {"rest of a line\nlast line\n", 2000,
         "The first 2.0 KB of this log are not shown; its "
         "last 10 B follow.",
         "last line\n"},
        {"\xa9\x80tail", 1, "The first 3 B of this log are not shown; its last 4 B follow.",
         "tail"},
        {"whole\n", 0, "", "whole\n"},
        // A tail of one long line is shown, not skipped to a late line's end.
        {std::string(5000, 'x') + "\nend", 100,
         "The first 100 B of this log are not shown; its last 4.9 KB follow.",
         std::string(5000, 'x') + "\nend"},
    };
    // In the first row 15 bytes up to the newline are skipped: 2000 + 15 = 2015, shown as 2.0 KB,
    // and 10 bytes follow. In the second, two continuation bytes are skipped, 1 + 2 = 3. In the
    // last row 5004 bytes stay, shown as 4.9 KB.
    for (const auto& c : cases) {
        std::vector<db::CiStep> steps(1);
        steps[0].Name = "build";
        steps[0].Status = "success";
        steps[0].Log = c.log;
        steps[0].LogOmitted = c.omitted;
        const std::string page = detail(nullptr, run("success"), steps, true, 0);
        const std::string pre = "<pre class=\"ci-step-log\">" + c.shown + "</pre>";
        // With nothing omitted the log starts where the step's output did, so its first line must
        // stay and no notice may appear.
        if (c.notice.empty()) {
            EXPECT_THAT(page, Not(HasSubstr("ci-step-log-omitted"))) << c.log;
            EXPECT_THAT(page, HasSubstr(pre)) << c.log;
            continue;
        }
        EXPECT_THAT(page, HasSubstr("<p class=\"ci-step-log-omitted text-muted\">" + c.notice +
                                    "</p>" + pre))
            << c.log;
    }
}

// The same list is drawn for an ordinary user and for the administrator, and both sides are
// checked, since the form and its notices must not reach the first.
TEST(CiHistory, RefreshesOnlyForActiveRunsAndShowsTheFormToTheAdministrator) {
    Viewers v;
    config::Config cfg;
    cfg.OwnerDisplayName = "Ada Owner";
    db::Repo repo;
    repo.Name = "app";
    // Fixes the arguments that do not vary, so a call names only the viewer, runs, variables,
    // branches and the two notices.
    auto render = [&](const db::SessionUser* viewer, const std::vector<CiRunSummary>& runs,
                      const std::vector<CiVariable>& vars, const std::vector<std::string>& branches,
                      std::string_view notice, std::string_view engine = {}) {
        html::Builder b;
        CiHistory(b, cfg, viewer, repo, runs, "", 1, 1, "/app/ci?page={page}", notice, vars,
                  branches, "main", "", engine);
        return b.Take();
    };
    auto finished = run("success");
    finished.StartedAt = "2024-05-01T10:00:00Z";
    // The half second is cut off: one minute and 1.5 seconds shows as "1m 1s".
    finished.FinishedAt = "2024-05-01T10:01:01.5Z";
    finished.CommitSHA = "abc";
    auto pushRun = run("failure");
    pushRun.TriggerSource = "push";
    pushRun.TriggeredByUsername.reset();
    // Without a number in the repository this run is listed by its ID, hence the "#7" looked for
    // below.
    pushRun.RepoRunID.reset();
    // A run that never reached its steps says why on its pill, from its setup log's first line.
    const std::vector<CiRunSummary> done = {
        {finished, 1, 0, ""},
        {pushRun, 2, 0, "Error: failed to pull image\nmore detail"},
        {run("skipped"), 0, 0, "Skipped: Docker/Podman not available"}};

    std::string page = render(&v.other, done, {}, {"main"}, "");
    EXPECT_THAT(page, Not(HasSubstr("http-equiv")));
    EXPECT_THAT(page, Not(HasSubstr("purge-cache")));
    EXPECT_THAT(page, Not(HasSubstr("/ci/run")));
    // Branches were passed in, so the picker is missing because of the viewer and not for want of
    // data.
    EXPECT_THAT(page, Not(HasSubstr("branch-selector")));
    EXPECT_THAT(page, HasSubstr("<a href=\"/app/commit/abc\" class=\"commit-hash mono\">abc</a>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"text-muted\">by Ada Owner</span><span>1 "
                                "artifact</span><span class=\"text-muted\">1m 1s</span>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-run-id\">#7</span>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"text-muted\">push</span><span>2 artifacts</span>"));
    // Only the first line of the setup log goes into the title; "more detail" is left out.
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-status-pill ci-status-failure\" "
                                "title=\"Error: failed to pull image\">failure</span>"));
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-status-pill ci-status-skipped\" "
                                "title=\"Skipped: Docker/Podman not available\">skipped</span>"));
    // The tag closes right after the class, which proves that a run without a message gets no
    // title at all.
    EXPECT_THAT(page, HasSubstr("<span class=\"ci-status-pill ci-status-success\">success"));
    EXPECT_THAT(render(&v.other, done, {}, {"main"}, "", "No engine"), Not(HasSubstr("No engine")));

    // The third field is the place in the queue: 1 reads as "next up" in the title below.
    const std::vector<CiRunSummary> active = {{run("queued"), 0, 1, ""}};
    page = render(&v.admin, active, {{"GREETING", "hello", "what to say"}}, {"dev", "main"}, "");
    // One active run in the list is enough to make the page refresh itself.
    EXPECT_THAT(page, HasSubstr("<meta http-equiv=\"refresh\" content=\"4\">"));
    EXPECT_THAT(page, HasSubstr("title=\"Waiting in the build queue — next up\""));
    // "dev" comes first in the list, so the selection follows the default branch, "main", and not
    // the order.
    EXPECT_THAT(page, HasSubstr("<option value=\"main\" selected>main</option>"));
    EXPECT_THAT(page, HasSubstr("<details class=\"confirm-details ci-run-details\">"));
    // The field name is the variable's name behind "var_", and its default is filled in as the
    // starting value.
    EXPECT_THAT(page, HasSubstr("<label class=\"form-group ci-run-var\"><code>GREETING</code><span "
                                "class=\"ci-run-var-desc\">what to say</span><input type=\"text\" "
                                "name=\"var_GREETING\" value=\"hello\" autocomplete=\"off\">"));

    // A notice disables the plain button and stands under it in words, as does the engine's,
    // which leaves the button be; no branches, no picker.
    page = render(&v.admin, {}, {}, {}, "No commits yet", "No engine");
    EXPECT_THAT(page, HasSubstr("</div><p class=\"ci-notice\">No commits yet</p><p "
                                "class=\"ci-notice\">No engine</p></div>"));
    EXPECT_THAT(page, Not(HasSubstr("branch-selector")));
    // Without a picker the form still has to name a branch, so the default one goes along in a
    // hidden field.
    EXPECT_THAT(page, HasSubstr("<div class=\"inline-form\"><form method=\"POST\" "
                                "action=\"/app/ci/run\"><input type=\"hidden\" name=\"branch\" "
                                "value=\"main\"><button type=\"submit\" class=\"btn btn-primary "
                                "btn-sm\" disabled title=\"No commits yet\">Run pipeline"));
    EXPECT_THAT(page, HasSubstr("No pipeline runs yet."));
}

}  // namespace
}  // namespace vq::web::views
