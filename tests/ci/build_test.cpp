// Image builds without an engine: the build VM's context tar and image name, the job tar, the
// tag and argument expansion, the build answer decoder and the VM scripts' syntax.
#include "ci/build.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sstream>

#include "ci/archive.hpp"
#include "ci/choppy_source.hpp"
#include "ci/runner.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace vq::ci {
namespace {

using vq::testing::RunProcess;
using vq::testing::TempDir;
using vq::testing::WriteFile;

// `tar -tv` of the bytes, blanks collapsed: one line per entry with mode, owner, size, time
// and name.
std::string listTarSqueezed(const std::string& bytes) {
    TempDir dir;
    WriteFile(dir / "a.tar", bytes);
    vq::testing::ProcessOptions o;
    // The listing shows local time, so a fixed zone makes time 0 read 1970-01-01 00:00 on any
    // machine.
    o.env = {{"TZ", "UTC"}};
    auto r = RunProcess({"tar", "--numeric-owner", "-tvf", dir / "a.tar"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string out;
    // A blank is dropped when the last character kept was a blank, so "0/0     6" becomes "0/0 6"
    // and the padding of the columns no longer matters to the comparisons. Line ends are kept.
    for (char c : r.out) {
        if (c != ' ' || out.empty() || out.back() != ' ') out += c;
    }
    return out;
}

// Returns the names in archive order, so the tests that compare the whole list check the order as
// well. Directories are listed with a trailing slash.
std::vector<std::string> names(const std::string& bytes) {
    TempDir dir;
    WriteFile(dir / "a.tar", bytes);
    auto r = RunProcess({"tar", "-tf", dir / "a.tar"});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> out;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) out.push_back(line);
    return out;
}

class VMFiles : public ::testing::Test {
protected:
    // The file set is shared by the whole process, so a set left behind would leak into later
    // tests. TearDown also runs after a failed ASSERT, which a reset at the end of a test body
    // would not.
    void TearDown() override { testing::SetVMFiles(std::nullopt); }
};

TEST_F(VMFiles, EmbeddedTreeDepthFirstInNameOrder) {
    auto tar = vmContextTar();
    ASSERT_TRUE(tar) << tar.error().Message();
    // A directory comes right before its contents, and the upper-case "C" sorts before "g" and "r"
    // by byte value.
    EXPECT_EQ(names(*tar), (std::vector<std::string>{
                               "Containerfile",
                               "guest/",
                               "guest/etc/",
                               "guest/etc/containers/",
                               "guest/etc/containers/containers.conf",
                               "guest/etc/containers/registries.conf",
                               "guest/etc/containers/storage.conf",
                               "guest/init",
                               "run-vm",
                           }));
    // A second build has to give the same bytes, or the image name derived from the files would
    // change between runs.
    EXPECT_EQ(*vmContextTar(), *tar);
    auto image = DefaultVMImage();
    ASSERT_TRUE(image);
    // The name is the fixed prefix plus 12 characters, and the search below starts just after the
    // last colon to check that each of them is a lower-case hex digit.
    ASSERT_EQ(image->size(), std::string("localhost/vellumquire-buildvm:").size() + 12) << *image;
    EXPECT_TRUE(image->starts_with("localhost/vellumquire-buildvm:")) << *image;
    EXPECT_EQ(image->find_first_not_of("0123456789abcdef", image->rfind(':') + 1),
              std::string::npos)
        << *image;
}

TEST_F(VMFiles, SameFilesSameBytesAnyChangeNewTag) {
    using Files = std::vector<std::pair<std::string, std::string>>;
    // Given out of order: "a-b" sorts before "a/" byte-wise, after it depth first.
    Files files = {{"a/x", "1"}, {"a-b", "2"}, {"Containerfile", "FROM x\n"}, {"a/c/d", "3"}};
    testing::SetVMFiles(files);
    auto first = *vmContextTar();
    auto tag = *DefaultVMImage();
    // Everything below "a/" is finished before "a-b" starts. Entries for "a/" and "a/c/" appear
    // although only files were given.
    EXPECT_EQ(names(first),
              (std::vector<std::string>{"Containerfile", "a/", "a/c/", "a/c/d", "a/x", "a-b"}));
    // No times, owner 0.
    EXPECT_NE(listTarSqueezed(first).find("0/0"), std::string::npos) << listTarSqueezed(first);
    EXPECT_NE(listTarSqueezed(first).find("1970-01-01 00:00"), std::string::npos)
        << listTarSqueezed(first);

    // The same pairs in reverse: neither the bytes nor the name may depend on the order in which
    // files are handed over.
    testing::SetVMFiles(Files(files.rbegin(), files.rend()));
    EXPECT_EQ(*vmContextTar(), first);
    EXPECT_EQ(*DefaultVMImage(), tag);

    // Collects six names: the original, one for each of the four files with a blank appended, and
    // one for a rename.
    std::vector<std::string> tags = {tag};
    for (size_t i = 0; i < files.size(); ++i) {
        Files changed = files;
        changed[i].second += " ";
        testing::SetVMFiles(changed);
        tags.push_back(*DefaultVMImage());
    }
    Files renamed = files;
    // The new name keeps the file's place in the order and its content, so the name alone has to
    // change the tag.
    renamed[0].first = "a/y";
    testing::SetVMFiles(renamed);
    tags.push_back(*DefaultVMImage());
    // std::unique finds only neighbouring duplicates, hence the sort. It returns the end when all
    // six differ.
    std::sort(tags.begin(), tags.end());
    EXPECT_EQ(std::unique(tags.begin(), tags.end()), tags.end());
}

TEST(JobTar, DirectoriesFirstThenFilesInByteOrder) {
    // The name \xc3\xa9 is a two-byte UTF-8 letter. It belongs after "Z" when bytes are compared
    // as unsigned values; a signed comparison would put it before "B".
    std::map<std::string, std::string> files = {{"job/secrets/TOKEN", "s3cret"},
                                                {"job/args/\xc3\xa9", "accent"},
                                                {"job/args/Z", ""},
                                                {"job/args/B", "b value"},
                                                {"job/file", "sub/Containerfile"},
                                                {"job/target", "final"}};
    auto tar = jobTar(files);
    ASSERT_TRUE(tar);
    EXPECT_EQ(names(*tar),
              (std::vector<std::string>{"job/", "job/args/", "job/secrets/", "job/args/B",
                                        "job/args/Z", "job/args/\xc3\xa9", "job/file",
                                        "job/secrets/TOKEN", "job/target"}));
    auto listing = listTarSqueezed(*tar);
    // Directories are open to their owner alone, and so are the files checked below. The 6 there
    // is the length of "s3cret", and the line end in each pattern makes sure that the name stops
    // there.
    EXPECT_NE(listing.find("drwx------ 0/0 0 1970-01-01 00:00 job/args/\n"), std::string::npos)
        << listing;
    EXPECT_NE(listing.find("-rw------- 0/0 6 1970-01-01 00:00 job/secrets/TOKEN\n"),
              std::string::npos)
        << listing;

    // The three directories are there even without files, so a job with no arguments or secrets
    // still finds them.
    auto empty = jobTar({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(names(*empty), (std::vector<std::string>{"job/", "job/args/", "job/secrets/"}));
}

TEST(ExpandVars, Table) {
    // Keys such as "$", "@" and "a b" are no ordinary names; they show which characters the
    // expansion accepts as a name, bare or in braces.
    std::map<std::string, std::string> vars = {{"A", "alpha"},   {"AB", "ab"},    {"A_1", "a1"},
                                               {"1", "one"},     {"$", "dollar"}, {"@", "at"},
                                               {"a b", "space"}, {"E", ""}};
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"plain", "plain"},
        {"$A", "alpha"},
        {"$AB", "ab"},
        {"$A_1-x", "a1-x"},
        {"${A}B", "alphaB"},
        {"x${AB}y", "xaby"},
        {"$UNSET", ""},
        {"pre-$UNSET-post", "pre--post"},
        {"$E", ""},
        {"$1x", "onex"},
        {"$12", "one2"},
        {"$$", "dollar"},
        {"$@", "at"},
        {"${@}", "at"},
        {"${a b}", "space"},
        {"a${}b", "ab"},
        {"a${b", "ab"},
        {"a$", "a$"},
        {"$", "$"},
        {"a$%b", "a$%b"},
        {"$.x", "$.x"},
        {"$A$A", "alphaalpha"},
        {"$$A", "dollarA"},
    };
    // A bare name runs as far as it can: "$AB" is AB and not A, and "$A_1-x" stops at the dash. A
    // digit stands alone, so "$12" is the value of "1" followed by "2". An unclosed brace loses
    // just its "${", which turns "a${b" into "ab", and a dollar with no name after it stays.
    for (const auto& c : cases) EXPECT_EQ(expandVars(c.in, vars), c.want) << c.in;
}

TEST(ExpandTags, DefaultsDropsAndRefusals) {
    std::map<std::string, std::string> vars = {
        {"CI_COMMIT_SHORT_SHA", "0123abcd"}, {"BRANCH", "main"}, {"SLASHED", "a/b"}, {"DOT", ".x"}};
    // With no tags given, the short commit hash becomes the only tag.
    EXPECT_EQ(*expandTags({}, vars), std::vector<std::string>{"0123abcd"});
    // A tag that expands to nothing is dropped without an error as long as another one remains,
    // and repeated tags become one.
    EXPECT_EQ(*expandTags({"latest", "$UNSET", "latest"}, vars),
              std::vector<std::string>{"latest"});
    // Duplicates are judged after expansion: "v-$BRANCH" and "v-main" are the same tag, which
    // keeps its first place.
    EXPECT_EQ(*expandTags({"v-$BRANCH", "$CI_COMMIT_SHORT_SHA", "v-main"}, vars),
              (std::vector<std::string>{"v-main", "0123abcd"}));

    // One invalid tag refuses the whole list, even next to a valid one. The message quotes the tag
    // both as written and as expanded.
    auto slash = expandTags({"ok", "$SLASHED"}, vars);
    ASSERT_FALSE(slash);
    EXPECT_EQ(slash.error().Message(),
              "tag \"$SLASHED\" expands to \"a/b\", which is not a valid image tag");
    auto dot = expandTags({"${DOT}"}, vars);
    ASSERT_FALSE(dot);
    EXPECT_EQ(dot.error().Message(),
              "tag \"${DOT}\" expands to \".x\", which is not a valid image tag");
    auto none = expandTags({"$UNSET", "${}"}, vars);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "every tag expanded to an empty string");
    // With no variables the default tag is empty too, so this fails instead of giving an empty
    // list.
    EXPECT_FALSE(expandTags({}, {}));
}

TEST(DecodeBuildStream, CannedAnswersWhateverTheCuts) {
    struct Case {
        std::string answer;
        // The text expected from the callback, also when decoding fails later: "ok" followed by
        // bad input still delivers "ok".
        std::string progress;
        std::string error;  // empty: success
    } cases[] = {
        {"", "", ""},
        {"{\"stream\":\"STEP 1/2: FROM x\\n\"}\r\n{\"stream\":\"STEP 2/2\\n\"}\r\n"
         "{\"aux\":{\"ID\":\"sha256:ab\"}}\n{\"stream\":\"done\\n\"}\n",
         "STEP 1/2: FROM x\nSTEP 2/2\ndone\n", ""},
        // Braces and quotes inside texts, objects back to back, other keys of any kind.
        {"{\"stream\":\"a } { \\\" \\\\\"}{\"stream\":\"b\",\"x\":[1,{\"y\":null}]}  ",
         "a } { \" \\b", ""},
        {"{\"stream\":\"one\\n\"}\n{\"error\":\"  pull failed: no such host \\n\","
         "\"errorDetail\":{\"message\":\"x\"}}\n{\"stream\":\"never\"}\n",
         "one\n", "pull failed: no such host"},
        {"{\"error\":\"\",\"stream\":\"empty error goes on\"}", "empty error goes on", ""},
        {"{\"stream\":\"cut", "", "cannot decode the build answer: it ends inside a value"},
        {"{\"stream\":1}", "", "cannot decode the build answer: stream is not a text"},
        {"{\"stream\":\"ok\"}\nnot json", "ok", "cannot decode the build answer: \"n\""},
    };
    for (const auto& c : cases) {
        // Each answer is decoded under twenty seeds, so a text or an escape that is split between
        // two reads has to give the same result as one that arrives whole.
        for (uint32_t seed = 1; seed <= 20; ++seed) {
            ChoppySource answer(c.answer, seed, 40);
            std::string progress;
            auto r = decodeBuildStream(answer, [&](std::string_view t) { progress += t; });
            // Checked for failures as well. After "one" comes an error object, so "never" must not
            // show up, and the error text loses the blanks and the line end around it.
            EXPECT_EQ(progress, c.progress) << c.answer;
            if (c.error.empty()) {
                EXPECT_TRUE(r) << c.answer << ": " << r.error().Message();
            } else {
                ASSERT_FALSE(r) << c.answer;
                EXPECT_EQ(r.error().Message(), c.error) << c.answer;
            }
        }
    }
}

TEST(TarEntryReader, FirstEntryAsAStream) {
    StringSink out;
    UstarWriter w(out);
    // The size is no multiple of the 512-byte tar block: 195 blocks hold 99840 bytes, and the last
    // 160 are followed by 352 bytes of padding. Neither the padding nor the second entry may turn
    // up in the copy.
    std::string content(100000, 'x');
    ASSERT_TRUE(w.File("image.tar", 0644, content));
    ASSERT_TRUE(w.File("second", 0644, "no"));
    ASSERT_TRUE(w.Close());
    ChoppySource tar(out.data, 3);
    TarEntryReader entry(tar);
    ASSERT_TRUE(entry.Open());
    EXPECT_TRUE(entry.IsRegular());
    EXPECT_EQ(entry.Size(), 100000);
    StringSink got;
    ASSERT_TRUE(CopyStream(entry, got));
    EXPECT_EQ(got.data, content);

    StringSink dirOut;
    UstarWriter dw(dirOut);
    // Opening an entry succeeds for a directory too, so a caller who needs a file has to ask
    // IsRegular as well.
    ASSERT_TRUE(dw.Directory("image.tar/", 0755));
    ASSERT_TRUE(dw.Close());
    StringSource dirTar(dirOut.data);
    TarEntryReader dirEntry(dirTar);
    ASSERT_TRUE(dirEntry.Open());
    EXPECT_FALSE(dirEntry.IsRegular());

    // Two full blocks, so the input is not too short for a header; it fails because it holds no
    // valid one.
    StringSource garbage(std::string(1024, 'g'));
    TarEntryReader bad(garbage);
    EXPECT_FALSE(bad.Open());
}

// Refusals that come before any engine request: the runner has no engine at all, so any
// request would fail with the missing-socket error instead.
TEST(BuildImage, RefusedBeforeAnyEngineRequest) {
    TempDir dir;
    config::Config cfg;
    cfg.DataDir = dir.Path();
    // Nothing creates this path, so a request to the engine fails with errNoSocket. That makes any
    // other error proof that no request was tried first.
    cfg.CIDockerSocket = dir / "no-engine.sock";
    auto database = db::Open(cfg.DBPath());
    ASSERT_TRUE(database);
    auto runner = New(cfg, **database);
    Config pipeline;
    pipeline.CloneProjectTo = "/src";
    std::map<std::string, std::string> vars = {{"CI_COMMIT_SHORT_SHA", "0123abcd"},
                                               {"SLASHED", "a/b"}};
    std::vector<secret> secrets = {{"TOKEN", "value"}};
    // The cases differ only in the BuildImage they pass; variables, secrets and pipeline stay the
    // same.
    auto build = [&](BuildImage b) {
        return runner->buildImage(Context::Background(), 1, "step", 1, pipeline, b, vars, secrets,
                                  nullptr);
    };

    // ImportImage is not set yet, and that is refused before the tags or secrets are looked at.
    auto r = build({});
    EXPECT_EQ(r.err.Message(), "no image store is configured");
    EXPECT_EQ(r.log, "");

    int imports = 0;
    // From here on a store is configured. The counter shows at the end that it was never called,
    // since no build gets as far as an image.
    runner->ImportImage = [&](const Context&, const std::string&, const std::string&,
                              const std::vector<std::string>&, Source&) -> Result<std::string> {
        ++imports;
        return "sha256:x";
    };
    struct Case {
        std::vector<std::string> tags;
        std::vector<std::string> secrets;
        std::string err;
    } cases[] = {
        {{"ok", "$SLASHED"},
         {},
         "tag \"$SLASHED\" expands to \"a/b\", which is not a valid image tag"},
        {{".x"}, {}, "tag \".x\" expands to \".x\", which is not a valid image tag"},
        {{"$TOKEN"}, {"TOKEN"}, "every tag expanded to an empty string"},
        {{}, {"TOKEN", "MISSING"}, "secret MISSING is not set for this repository"},
    };
    // "$TOKEN" expands to nothing although the secret exists and is requested: secrets are not
    // variables for tags. The last case has no tags, so the valid default 0123abcd lets it reach
    // the check of the secrets.
    for (const auto& c : cases) {
        BuildImage b;
        b.Tags = c.tags;
        b.Secrets = c.secrets;
        r = build(b);
        EXPECT_EQ(r.err.Message(), c.err);
        // A refusal writes nothing to the step's log; the reason is in the error alone.
        EXPECT_EQ(r.log, "");
    }
    // Past the refusals the engine is asked first for the build VM image.
    r = build({});
    EXPECT_TRUE(Is(r.err, errNoSocket)) << r.err.Message();
    EXPECT_EQ(imports, 0);
}

TEST(VMScripts, ParseUnderDashAndBusybox) {
    for (std::string script : {"vm/run-vm", "vm/guest/init"}) {
        auto path = vq::testing::SourceDir() + "/" + script;
        // The -n option makes a shell parse the script without running it, so no VM is needed.
        // Each script has to parse under both shells, which do not accept quite the same syntax.
        for (std::vector<std::string> shell : {std::vector<std::string>{"dash", "-n"},
                                               std::vector<std::string>{"busybox", "sh", "-n"}}) {
            // `shell` is a copy made for this round, so the path is appended to a fresh command
            // each time.
            shell.push_back(path);
            auto r = RunProcess(shell);
            EXPECT_EQ(r.status, 0) << shell[0] << " " << script << ": " << r.err;
        }
    }
}

}  // namespace
}  // namespace vq::ci
