/*
 * Checks how names, refs and paths are validated, how git's output and errors are turned into
 * values, and how git processes are started and stopped. The Validation and Helpers tests call
 * free functions, and one of them asks the real git for a second opinion. The Environment and
 * Runner tests go through the object that New returns, and cover its environment, output cap, time
 * and data limits, cancellation and locks. The Refusal test joins the two halves: it puts a
 * recording script in git's place and passes bad arguments to the public methods, to show that
 * validation comes before any process starts.
 */
#include <filesystem>
#include <fstream>

#include "fixture.hpp"
#include "support/env.hpp"

namespace vq::gitcmd {
namespace {

using testing::GitFixture;

TEST(Validation, Names) {
    // "." and ".git" pass, since a single or leading dot is allowed. "v2x" and "V2" pass because
    // only the exact lower-case name "v2" is reserved.
    for (const char* good : {"a", ".", ".git", "V2", "my-repo_1.x", "v2x"}) {
        EXPECT_TRUE(ValidRepoName(good)) << good;
    }
    // Two dots in a row are refused anywhere, so both ".." and "a..b" fail. Letters outside ASCII
    // fail here, although ValidRef accepts them.
    for (const char* bad : {"", "v2", "a..b", "..", "a/b", "a b", "ünï", "-x;rm", "a\\b"}) {
        EXPECT_FALSE(ValidRepoName(bad)) << bad;
    }
}

TEST(Validation, Refs) {
    // ValidRef is the loosest of the three ref checks: it lets revision syntax such as "HEAD~2"
    // and "@{upstream}" through, which PlainRefName refuses.
    for (const char* good : {"HEAD", "main", "refs/heads/feature/x", "HEAD~2", "main^", "v1.0",
                             "@{upstream}", "ünïcode-branch", "a.b"}) {
        EXPECT_TRUE(ValidRef(good)) << good;
    }
    // The list holds std::string rather than const char* for its last entry: built with the length
    // 3 it keeps the zero byte, while a C string would end at "a", which is no bad ref at all.
    for (const std::string& bad :
         std::vector<std::string>{"", "-x", "--upload-pack=touch /tmp/pwned", "a..b", "a b", "a\tb",
                                  "a\nb", "a\rb", "HEAD:file", "a\\b", std::string("a\0b", 3)}) {
        EXPECT_FALSE(ValidRef(bad)) << bad;
    }
}

// The names git stores as a branch, and nothing that reads as a revision.
TEST(Validation, PlainRefNames) {
    // The pairs come close to each rule from both sides: "a.lock.b" passes because ".lock" does
    // not end a component, while "a/b.lock/c" fails because it does so in the middle of the path.
    const std::vector<std::pair<std::string, bool>> names = {
        {"main", true},
        {"feature/x", true},
        {"HEAD", true},
        {"v1.0", true},
        {"a@b", true},
        {"ünï", true},
        {"a.lock.b", true},
        {"-x", false},
        {"main~1", false},
        {"main^", false},
        {"main^{commit}", false},
        {"main@{0}", false},
        {"@", false},
        {"a..b", false},
        {"a:b", false},
        {"a b", false},
        {"a?", false},
        {"a*", false},
        {"a[b", false},
        {"a\\b", false},
        {".x", false},
        {"a/.x", false},
        {"x.", false},
        {"x.lock", false},
        {"a/b.lock/c", false},
        {"x/", false},
        {"/x", false},
        {"a//b", false},
        {"a\x7f", false},
        {"a\x01", false},
        {"", false},
    };
    for (const auto& [name, plain] : names) {
        EXPECT_EQ(PlainRefName(name), plain) << name;
        // git agrees, apart from a leading "-", which every command line would read as an
        // option, and "@", which git stores as a branch but reads as HEAD.
        if (name.empty() || name.front() == '-' || name == "@") continue;
        // The prefix is needed because check-ref-format refuses a name without a slash, so a bare
        // "main" would fail. Exit status 0 means well formed, which must match the expected
        // verdict.
        auto checked = vq::testing::RunProcess({"git", "check-ref-format", "refs/heads/" + name});
        EXPECT_EQ(checked.status == 0, plain) << name;
    }
}

// What a URL may name: names, ids and parent steps, none of git's searches or reflogs.
TEST(Validation, RequestRefs) {
    // Forty hex digits have the shape of a full SHA-1 id. No repository is involved, so only the
    // form of a ref is judged, not whether it exists.
    const std::string id(40, 'a');
    const std::vector<std::pair<std::string, bool>> refs = {
        {"main", true},
        {"feat/x", true},
        {"refs/tags/v1.0", true},
        {"HEAD", true},
        {"@", true},
        {"abc1234", true},
        {id, true},
        {"main~", true},
        {"main~1", true},
        {"main^", true},
        {"main^2", true},
        {"HEAD~12^2~", true},
        {id + "^", true},
        {"main^{/x}", false},
        {"main^{/.{1,30000}zzqq}", false},
        {"main^{commit}", false},
        {"main@{0}", false},
        {"@{-1}", false},
        {"HEAD@{upstream}", false},
        {":/fix", false},
        {"main:README", false},
        {"main..feat", false},
        {"main^!", false},
        {"main^-1", false},
        {"main~1x", false},
        {"~1", false},
        {"^main", false},
        {"-x", false},
        {"a b", false},
        {"", false},
    };
    // Parent steps may be chained, each with or without a number, as in "HEAD~12^2~". Nothing may
    // follow the digits, so "main~1x" fails, and "main^!" and "main^-1" fail because git reads
    // them as ranges of commits.
    for (const auto& [ref, valid] : refs) EXPECT_EQ(ValidRequestRef(ref), valid) << ref;
}

TEST(Validation, Paths) {
    // Only a whole component ".." is refused, so "..." and "a/..b" pass. A dash matters only at
    // the start of the path, where git could take it for an option, so "a/-x" passes too.
    for (const char* good :
         {"a", "dir with space/файл.txt", "a/./b", "a//b", "a/", "a/-x", "...", "a/..b"}) {
        EXPECT_TRUE(ValidPath(good)) << good;
    }
    // "a/../b" fails even though it would stay inside the tree: parent steps are refused outright,
    // not resolved.
    for (const std::string& bad :
         std::vector<std::string>{"", "/etc/passwd", "-x", "--output=x", "..", "../x", "a/../b",
                                  "a/..", std::string("a\0b", 3)}) {
        EXPECT_FALSE(ValidPath(bad)) << bad;
        EXPECT_FALSE(ValidReadPath(bad)) << bad;
    }
    // A line feed is read, never written.
    EXPECT_FALSE(ValidPath("a\nb"));
    EXPECT_TRUE(ValidReadPath("a\nb"));
    EXPECT_FALSE(PlainPath("a\nb"));
    EXPECT_TRUE(PlainReadPath("a\nb"));
    // A plain path names its entry one way only.
    for (const char* good : {"a", "dir with space/файл.txt", "a/-x", "...", "a/..b", ".x/y."}) {
        EXPECT_TRUE(PlainPath(good)) << good;
    }
    // "a/./b", "a//b" and "a/" pass ValidPath above but fail here, since each is a second spelling
    // of a path that has a shorter one.
    for (const char* bad : {"", ".", "./a", "a/./b", "a/.", "a//b", "a/", "../x", "-x"}) {
        EXPECT_FALSE(PlainPath(bad)) << bad;
    }
}

TEST(Helpers, SplittingAndVerdicts) {
    // Split at line feeds, the input gives "a", "", "b", " ", "\r" and "". Only the truly empty
    // pieces are dropped and nothing is trimmed, so the space and the carriage return survive.
    EXPECT_EQ(splitLines("a\n\nb\n \n\r\n"), (std::vector<std::string>{"a", "b", " ", "\r"}));
    EXPECT_TRUE(splitLines("").empty());
    EXPECT_EQ(field({"a", "b"}, 1), "b");
    // An index past the end gives an empty string, so a short record from git can be read without
    // a length check first.
    EXPECT_EQ(field({"a", "b"}, 2), "");
    for (auto [letter, status] :
         std::vector<std::pair<std::string, std::string>>{{"G", "good"},
                                                          {"B", "bad"},
                                                          {"R", "bad"},
                                                          {"U", "unverified"},
                                                          {"X", "unverified"},
                                                          {"Y", "unverified"},
                                                          {"E", "unverified"},
                                                          {"N", "none"},
                                                          {"", "none"},
                                                          {"GG", "none"}}) {
        // The letters are those of git's %G? format. Only "G" counts as good; expired signatures
        // and keys (X, Y) and ones that cannot be checked (E) are unverified, while a revoked key
        // (R) is bad. The whole string must match, so "GG" falls through to none.
        EXPECT_EQ(parseSigStatus(letter), status) << letter;
    }
    // asBadRef goes by the wording of git's message. A known wording becomes ErrRefNotResolved
    // with the ref quoted in front, and git's own text is dropped; an unknown one comes back as
    // the error it was.
    Error ambiguous("git -C: exit status 128: fatal: ambiguous argument 'x': unknown revision");
    Error bad = asBadRef("x y", ambiguous);
    EXPECT_TRUE(Is(bad, ErrRefNotResolved));
    EXPECT_EQ(bad.Message(), "\"x y\": ref does not resolve");
    Error capital("git -C: exit status 128: fatal: Not a valid object name nope");
    EXPECT_TRUE(Is(asBadRef("nope", capital), ErrRefNotResolved));
    Error other("git -C: exit status 128: fatal: something else");
    EXPECT_TRUE(Is(asBadRef("x", other), other));
}

TEST(Environment, FixedEntriesWinAndProtocolIsChecked) {
    // Both variables collide with entries the runner fixes itself, so the test shows which side
    // wins.
    vq::testing::ScopedEnv env{{"LANG", "de_DE.UTF-8"}, {"GIT_CONFIG_GLOBAL", "/etc/evil"}};
    config::Config cfg;
    cfg.DataDir = "/nonexistent";
    auto git = New(cfg);
    const auto& e = git->Env();
    // Must stop the test on failure: with fewer than seven entries, e.end() - 7 below would point
    // before the start of the vector.
    ASSERT_GE(e.size(), 7u);
    // The order matters, as the fixed entries have to come after inherited ones to override them.
    // LC_ALL=C keeps git's messages untranslated, which matching on their wording depends on, and
    // GIT_CONFIG_COUNT=0 cancels configuration handed down through the environment.
    EXPECT_EQ(std::vector<std::string>(e.end() - 7, e.end()),
              (std::vector<std::string>{"LC_ALL=C", "LANG=C", "GIT_CONFIG_GLOBAL=/dev/null",
                                        "GIT_CONFIG_SYSTEM=/dev/null", "GIT_CONFIG_COUNT=0",
                                        "GIT_ASKPASS=echo", "GIT_TERMINAL_PROMPT=0"}));

    // What git itself sees: the later entries win.
    auto seen =
        git->run(Context::Background(), {"-c", "alias.env=!env", "env"}, {"GIT_TERMINAL_PROMPT=1"});
    // An alias that starts with "!" is run as a shell command, so the output is the environment a
    // child of git receives, not merely the list in Env().
    ASSERT_FALSE(seen.err) << seen.err.Message();
    EXPECT_NE(seen.out.find("\nLANG=C\n"), std::string::npos);
    EXPECT_EQ(seen.out.find("de_DE"), std::string::npos);
    EXPECT_EQ(seen.out.find("/etc/evil"), std::string::npos);
    // Entries passed to a single run come after the fixed ones, so a call can still override them:
    // 1 replaces 0 here.
    EXPECT_NE(seen.out.find("GIT_TERMINAL_PROMPT=1"), std::string::npos);
    EXPECT_EQ(seen.out.find("GIT_TERMINAL_PROMPT=0"), std::string::npos);

    // 64 characters is the longest protocol value accepted; the 65 in the list below are one too
    // many.
    std::string max(64, 'a');
    EXPECT_EQ(git->EnvWithProtocol("version=2").back(), "GIT_PROTOCOL=version=2");
    EXPECT_EQ(git->EnvWithProtocol(max).back(), "GIT_PROTOCOL=" + max);
    for (const std::string& bad : {std::string(65, 'a'), std::string("Version=2"),
                                   std::string("version=2 x"), std::string()}) {
        // A refused value raises no error. The list keeps the length of Env(), so git runs as if
        // the client had sent no protocol.
        EXPECT_EQ(git->EnvWithProtocol(bad).size(), e.size()) << bad;
    }
}

TEST(Environment, RepoPath) {
    config::Config cfg;
    cfg.DataDir = "/srv/data/";
    auto git = New(cfg);
    // The trailing slash of DataDir does not lead to a double slash in the path.
    EXPECT_EQ(git->RepoPath("demo"), "/srv/data/repos/demo.git");
    auto bad = git->repoDir("../etc");
    ASSERT_FALSE(bad);
    EXPECT_TRUE(Is(bad.error(), ErrInvalidRepoName));
    EXPECT_EQ(bad.error().Message(), "\"../etc\": invalid repository name");
}

class Runner : public GitFixture {};

TEST_F(Runner, OutputCapAndFailureMessages) {
    std::string path = MakeRepo("cap");
    std::string blob =
        Run({"--git-dir=" + path, "hash-object", "-w", "--stdin"}, std::string(1000, 'x'));
    // The last argument caps the output in bytes and is inclusive: 1000 bytes fit a cap of 1000.
    auto exact = git->run(ctx, {"-C", path, "cat-file", "blob", blob}, {}, std::nullopt, 1000);
    ASSERT_FALSE(exact.err) << exact.err.Message();
    EXPECT_EQ(exact.out.size(), 1000u);

    auto over = git->run(ctx, {"-C", path, "cat-file", "blob", blob}, {}, std::nullopt, 999);
    EXPECT_TRUE(Is(over.err, ErrOutputTooLarge));
    EXPECT_EQ(over.err.Message(), "git -C: output too large");
    // Output over the cap is thrown away whole, so a caller cannot mistake the first 999 bytes for
    // the complete blob.
    EXPECT_TRUE(over.out.empty());

    // Silent failure: the message ends in ": ".
    auto silent = git->line(ctx, {"-C", path, "config", "--get", "no.such-key"});
    EXPECT_EQ(silent.err.Message(), "git -C: exit status 1: ");

    auto loud = git->text(ctx, {"-C", path, "rev-parse", "--verify", "nope"});
    EXPECT_EQ(loud.err.Message(), "git -C: exit status 128: fatal: Needed a single revision");

    // Input reaches git, and an empty input is an empty stream.
    auto input = git->run(ctx, {"-C", path, "cat-file", "--batch-check"}, {}, blob + "\n");
    EXPECT_EQ(input.out, blob + " blob 1000\n");
    auto empty = git->run(ctx, {"-C", path, "cat-file", "--batch-check"}, {}, "");
    EXPECT_FALSE(empty.err);
    EXPECT_EQ(empty.out, "");
}

// Each bound ends a read on its own and says which it was; the other bounds leave it alone.
TEST_F(Runner, ReadsEndAtTheirDeadlineOrDataLimit) {
    std::string path = MakeRepo("limits");
    std::string lines;
    for (int i = 0; i < 500000; ++i) lines += "a\n";
    const std::string commit = CommitFiles("limits", "main", {{"a.txt", lines}}, "many lines");
    // With --root git compares a first commit with the empty tree; without it a commit that has no
    // parent would print no patch.
    const std::vector<std::string> diff = {"-C", path, "diff-tree", "-p", "--root", commit};
    // Diffing half a million lines takes git some 40 MB.
    auto costly = git->read(ctx, diff, std::nullopt, 0, {.maxData = 16 << 20});
    // 16 << 20 is 16,777,216 bytes, the 16 MiB of the message. The limit shows itself as a failed
    // allocation inside git, whose own words stay in errText while err names the bound.
    EXPECT_TRUE(Is(costly.err, ErrTooCostly));
    EXPECT_EQ(costly.err.Message(), "git -C: data limit of 16 MiB reached: too costly");
    EXPECT_NE(costly.errText.find("Out of memory"), std::string::npos) << costly.errText;
    // The same command without the data limit succeeds, which shows that the limit alone ended the
    // read above.
    auto fits = git->read(ctx, diff);
    ASSERT_FALSE(fits.err) << fits.err.Message();
    EXPECT_NE(fits.out.find("+a\n+a\n"), std::string::npos);

    auto late = git->read(ctx, {"-c", "alias.wait=!sleep 600", "wait"}, std::nullopt, 0,
                          {.deadline = std::chrono::milliseconds(200)});
    EXPECT_TRUE(Is(late.err, ErrTooCostly));
    EXPECT_EQ(late.err.Message(), "git -c: deadline of 200ms passed: too costly");
    EXPECT_EQ(late.errText, "deadline of 200ms passed");
    // The caller's own deadline is no bound of the read's.
    auto [timed, stop] = WithTimeout(ctx, std::chrono::milliseconds(200));
    auto ended = git->read(timed, {"-c", "alias.wait=!sleep 600", "wait"});
    stop();
    EXPECT_TRUE(ended.err);
    EXPECT_FALSE(Is(ended.err, ErrTooCostly)) << ended.err.Message();
}

TEST_F(Runner, CancelledContextStopsGit) {
    std::string path = MakeRepo("cancel");
    auto [done, cancel] = WithCancel(ctx);
    cancel();
    // The context has ended before run is called, so the result does not depend on timing.
    auto output = git->run(done, {"-C", path, "rev-parse", "--show-object-format"});
    EXPECT_TRUE(Is(output.err, ErrCanceled));
}

TEST_F(Runner, LocksArePerRepository) {
    std::mutex& a = git->lock("a");
    // One name must give the same mutex on each call, or two callers working on one repository
    // would not exclude each other.
    EXPECT_EQ(&a, &git->lock("a"));
    EXPECT_NE(&a, &git->lock("b"));
    std::lock_guard held(a);
    EXPECT_TRUE(git->lock("b").try_lock());
    // Released by hand because try_lock above took it without a guard.
    git->lock("b").unlock();
    EXPECT_FALSE(a.try_lock());
}

// A stand-in for git on PATH that records every call, so a test can tell that a hostile
// value was refused before any git process started.
class Refusal : public GitFixture {
protected:
    Refusal() {
        std::string bin = tmp / "bin";
        std::filesystem::create_directories(bin);
        log = tmp / "git-calls";
        std::string script = bin + "/git";
        // Each call appends its arguments as one line and fails with status 1, so even a valid
        // request returns an error in this fixture.
        vq::testing::WriteFile(script, "#!/bin/sh\necho \"$@\" >> '" + log + "'\nexit 1\n");
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        // The script's directory comes first, so a search for "git" finds it before an installed
        // one.
        path.Set("PATH", bin + ":/usr/bin:/bin");
    }
    // The constructor does not create the log; the script's first call does, so its existence
    // alone tells that git was started.
    bool GitRan() const { return std::filesystem::exists(log); }

    std::string log;
    vq::testing::ScopedEnv path;
};

TEST_F(Refusal, HostileValuesNeverReachGit) {
    const std::string r = "demo";
    std::vector<std::string> refs = {
        "--upload-pack=touch /tmp/x", "-x",      "a..b", "HEAD:x", std::string("a\0b", 3), "a b",
        "main^{/.{1,30000}zzqq}",     "main@{0}"};
    std::vector<std::string> paths = {"../x", "-x", "/etc/passwd", "a/../../x",
                                      std::string("a\0b", 3)};
    for (const auto& ref : refs) {
        SCOPED_TRACE(ref);
        EXPECT_TRUE(Is(git->Log(ctx, r, ref, 20, 0).error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->LsTree(ctx, r, ref, "").error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->Show(ctx, r, ref, "README").error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->Diff(ctx, r, ref, 0).error(), ErrInvalidRef));
        // One bad entry fails the whole call, even behind a well-formed one.
        EXPECT_TRUE(Is(git->BlobSizes(ctx, r, {"abc", ref}).error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->FileSize(ctx, r, ref, "README").error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->CommitMeta(ctx, r, ref).error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->ResolveRef(ctx, r, ref).error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->ResolveCommit(ctx, r, ref).error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->SetHead(ctx, r, ref).error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->Init(ctx, "new", ref, "").error(), ErrInvalidRef));
        EXPECT_TRUE(Is(git->Archive(ctx, r, ref, "demo", tmp.Path()).error(), ErrInvalidRef));
    }
    for (const auto& file : paths) {
        SCOPED_TRACE(file);
        EXPECT_TRUE(Is(git->LsTree(ctx, r, "HEAD", file).error(), ErrInvalidRef));
        // Show reports a bad path as not found, while LsTree and FileSize call it an invalid ref.
        // Callers that tell these errors apart depend on the difference.
        EXPECT_TRUE(Is(git->Show(ctx, r, "HEAD", file).error(), ErrNotFound));
        auto size = git->FileSize(ctx, r, "HEAD", file);
        EXPECT_TRUE(Is(size.error(), ErrInvalidRef));
        EXPECT_EQ(size.error().Message(), "invalid ref");
    }
    // A line feed is read like any other byte of a name, but never written.
    for (const std::string& file : {std::string("a\nb"), std::string("a/../x")}) {
        SCOPED_TRACE(file);
        // The bad name is tried in both path positions of an edit. Only failure is asserted here;
        // that it came before git ran follows from the GitRan check further down.
        EXPECT_FALSE(git->EditFile(ctx, r, "main", "", {"", file, "x\n", "m", "A", "a@x"}));
        EXPECT_FALSE(git->EditFile(ctx, r, "main", "", {file, "b", "x\n", "m", "A", "a@x"}));
        EXPECT_FALSE(git->DeleteFile(ctx, r, "main", "", file, "m", "A", "a@x"));
    }
    for (const std::string& name :
         std::vector<std::string>{"../x", "a/b", "v2", "", "a b", "a..b"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Is(git->Log(ctx, name, "HEAD", 1, 0).error(), ErrInvalidRepoName));
        EXPECT_TRUE(Is(git->Init(ctx, name, "main", "").error(), ErrInvalidRepoName));
        EXPECT_TRUE(Is(git->Branches(ctx, name).error(), ErrInvalidRepoName));
        // HasCommits and DefaultBranch have no way to return an error, so a refused name looks
        // like a repository without commits whose default branch is "main".
        EXPECT_FALSE(git->HasCommits(ctx, name));
        EXPECT_EQ(git->DefaultBranch(ctx, name), "main");
    }
    EXPECT_TRUE(Is(git->Init(ctx, "new", "main", "md5").error(), ErrUnknownObjectFormat));
    EXPECT_TRUE(Is(git->SetObjectFormat(ctx, r, "").error(), ErrUnknownObjectFormat));
    // The log is never cleared, so this one check covers all the calls above, and a failure prints
    // the arguments that got through.
    EXPECT_FALSE(GitRan()) << vq::testing::ReadFile(log);

    // The stand-in does run for a valid request, so the check above is not vacuous.
    EXPECT_FALSE(git->Log(ctx, r, "HEAD", 1, 0));
    EXPECT_TRUE(GitRan());
}

}  // namespace
}  // namespace vq::gitcmd
