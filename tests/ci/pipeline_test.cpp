/*
 * Covers the CI pipeline file from text to decision: parsing TOML into a Config, validating it,
 * converting CPU and memory sizes, matching pushed branches and collecting variable overrides. Two
 * layers of refusal are kept apart. ParseCiConfig fails with an error for text it cannot decode or
 * that lacks required parts, while ValidateCiConfig takes a parsed Config and returns the first
 * problem as a string, empty when there is none. Most inputs are assembled from kHead, some extra
 * text and kStep, in an order that matters because TOML keys belong to the table header above
 * them.
 */
#include "ci/pipeline.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "html/assets.hpp"
#include "support/text.hpp"

namespace vq::ci {
namespace {

using vq::testing::Repeat;

const std::string kHead = "image = \"alpine\"\n";
// Leaves the steps table open: a following [steps.build_image] attaches to this step, and
// top-level keys such as cache must come before it.
const std::string kStep = "[[steps]]\nname = \"build\"\nrun_sh = \"make\"\n";

Config parse(const std::string& text) {
    auto cfg = ParseCiConfig(text);
    // Records a failure without ending the test; the caller then goes on with an empty Config.
    EXPECT_TRUE(cfg) << cfg.error().Message() << "\n" << text;
    return cfg ? *cfg : Config{};
}

TEST(ParseCiConfig, ReadsEveryKeyOfTheModel) {
    auto cfg = parse(R"(
image = "node:20"
work_dir = "/ci/build"
clone_project_to = "/ci/build/project"
shell = ["/bin/bash", "-c"]
shell_setup = "set -e"
timeout = 600
cpu_limit = 2
memory_limit = "1.5 M"
cache = ["/root/.npm", { path = "/root/.cargo", max_size = "8g" }]
unknown_key = 1

[[copy]]
image = "oven/bun"
from = "/usr/local/bin/bun"
to = "/usr/local/bin"

[on]
push = ["main", "release/*"]
tag = true
manual = true

[variables.B]
default = "2"
description = "second"

[variables.A]
default = "1"

[[steps]]
name = "build"
run_sh = "make"
run_if = "test -f Makefile"
always = true
warn_on_fail = true
clear = true
timeout = 30
publish_file = "/ci/out/app"
publish_tar = ["/a", "/b"]
publish_gzip = "/ci/build/project/dist/"
publish_zip = "/z"
publish_zstd = ["/s"]

[steps.build_image]
context = "/ci/ctx"
file = "Containerfile"
target = "final"
args = { VERSION = "1" }
secrets = ["TOKEN"]
image = "tools/web"
tags = ["latest", "v1"]
)");
    // Getting this far also shows that unknown_key was ignored rather than refused.
    EXPECT_EQ(cfg.Image, "node:20");
    EXPECT_EQ(cfg.WorkDir, "/ci/build");
    EXPECT_EQ(cfg.Shell, (std::vector<std::string>{"/bin/bash", "-c"}));
    EXPECT_EQ(cfg.Timeout, 600);
    EXPECT_EQ(cfg.CPULimit, 2.0);
    ASSERT_EQ(cfg.Cache.size(), 2u);
    EXPECT_EQ(cfg.Cache[0].Path, "/root/.npm");
    // The plain string form of a cache entry carries no size, which reads as 0.
    EXPECT_EQ(cfg.Cache[0].MaxSize, 0);
    EXPECT_EQ(cfg.Cache[1].Path, "/root/.cargo");
    // 8g is 8 * 1024^3.
    EXPECT_EQ(cfg.Cache[1].MaxSize, 8589934592);
    ASSERT_EQ(cfg.Copy.size(), 1u);
    EXPECT_EQ(cfg.Copy[0].To, "/usr/local/bin");
    EXPECT_EQ(cfg.On.Push.Patterns, (std::vector<std::string>{"main", "release/*"}));
    EXPECT_TRUE(cfg.On.Tag);
    // Config.Variables is looked up by name, so the order of the file, B before A, has to be kept
    // separately.
    EXPECT_EQ(cfg.VariableOrder, (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(cfg.Variables["B"].Description, "second");
    ASSERT_EQ(cfg.Steps.size(), 1u);
    const auto& s = cfg.Steps[0];
    EXPECT_TRUE(s.Always && s.WarnOnFail && s.Clear);
    EXPECT_EQ(s.Timeout, 30);
    // The publish keys take one string or an array, and both end up as a list.
    EXPECT_EQ(s.PublishFile, StringList{"/ci/out/app"});
    EXPECT_EQ(s.PublishTar, (StringList{"/a", "/b"}));
    EXPECT_EQ(s.PublishGzip, StringList{"/ci/build/project/dist/"});
    ASSERT_TRUE(s.BuildImage);
    EXPECT_EQ(s.BuildImage->Args.at("VERSION"), "1");
    EXPECT_EQ(s.BuildImage->Tags, (std::vector<std::string>{"latest", "v1"}));
}

TEST(ParseCiConfig, VariableOrderFollowsTheFileInEveryWrittenForm) {
    // Inline tables, a [variables] table and dotted keys must all give the order of first
    // appearance. None of the expected orders is alphabetical, so a sorted result would fail.
    EXPECT_EQ(
        parse(kHead + "variables = { Z = {}, A = { default = \"x\" } }\n" + kStep).VariableOrder,
        (std::vector<std::string>{"Z", "A"}));
    EXPECT_EQ(
        parse(kHead + "[variables]\nZ.default = \"1\"\nM = {}\nA.description = \"d\"\n" + kStep)
            .VariableOrder,
        (std::vector<std::string>{"Z", "M", "A"}));
    EXPECT_TRUE(parse(kHead + kStep).VariableOrder.empty());
}

TEST(ParseCiConfig, MessagesOfHooksAndStructure) {
    struct Case {
        std::string text, want;
    } cases[] = {
        {"[[steps]]\nname = \"a\"\n", "image is missing"},
        {kHead, "no [[steps]] defined"},
        {kHead + "[[steps]]\nrun_sh = \"x\"\n", "a step has no name"},
        {kHead + kStep + "[[copy]]\nimage = \"a\"\nfrom = \"/x\"\n",
         "a [[copy]] entry needs image, from and to"},
        {kHead + "cache = [\"\"]\n" + kStep, "cache path is empty"},
        {kHead + "cache = [{ max_size = \"1g\" }]\n" + kStep, "cache entry has no path"},
        {kHead + "cache = [{ path = 3 }]\n" + kStep, "cache entry has no path"},
        {kHead + "cache = [{ path = \"/c\", max_size = 5 }]\n" + kStep,
         "cache max_size must be a string"},
        {kHead + "cache = [{ path = \"/c\", max_size = \"8GB\" }]\n" + kStep,
         "cannot read cache max_size \"8GB\""},
        {kHead + "cache = [{ path = \"/c\", max_size = \"0\" }]\n" + kStep,
         "cannot read cache max_size \"0\""},
        {kHead + "cache = [1]\n" + kStep, "cache entry must be a string or a table"},
        {kHead + "on = { push = \"main\" }\n" + kStep,
         "on.push must be a boolean or an array of strings"},
        {kHead + "on = { push = [\"main\", 1] }\n" + kStep, "push patterns must be strings"},
        {kHead + "[[steps]]\nname = \"a\"\npublish_file = [\"/x\", 1]\n", "expected a string"},
        {kHead + "[[steps]]\nname = \"a\"\npublish_tar = 1\n",
         "expected a string or an array of strings"},
    };
    // These messages come without a "toml: line" prefix, unlike the decoding errors in the next
    // test. Both "8GB" and "0" are refused as cache sizes because parseMemoryBytes gives 0 for
    // each, so an explicit zero cannot be told from unreadable text.
    for (const auto& c : cases) {
        auto cfg = ParseCiConfig(c.text);
        // Has to stop the test here, since the next line reads the error of a result that must not
        // hold a config.
        ASSERT_FALSE(cfg) << c.text;
        EXPECT_EQ(cfg.error().Message(), c.want) << c.text;
    }
}

TEST(ParseCiConfig, WrongTypesAndBrokenTomlAreDecodingErrors) {
    // The two texts with NUL bytes pass their length, 22 and 13, because a string built from a
    // plain literal would end at the first NUL. Change the length whenever such a literal changes.
    // Only the start of the message is compared, so the wording after the line number is free to
    // vary.
    for (std::string text : {
             std::string("image = 1\n") + kStep,
             kHead + "timeout = \"10\"\n" + kStep,
             kHead + "cpu_limit = \"2\"\n" + kStep,
             kHead + "shell = \"/bin/sh\"\n" + kStep,
             kHead + "steps = 1\n",
             kHead + "[[steps]]\nname = \"a\"\nalways = \"yes\"\n",
             kHead + "variables = { A = 1 }\n" + kStep,
             kHead + kStep + "[steps.build_image]\nsecrets = \"TOKEN\"\n",
             kHead + "image = \"twice\"\n" + kStep,
             std::string("image = \n"),
             // Table headers without a name once tripped the decoder's own checks.
             std::string("image = \"a\"\n[\t\0\0\0ps]]\n", 22) + kStep,
             std::string("image = \"a\0\"\n", 13) + kStep,
             kHead + "[[\npi]c]yomage = \"x\"\n" + kStep,
             kHead + "[ \n" + kStep,
             kHead + "[",
             kHead + "x = \u00e9\n" + kStep,
             kHead + "\ufefb x = 1\n" + kStep,
         }) {
        auto cfg = ParseCiConfig(text);
        ASSERT_FALSE(cfg) << text;
        EXPECT_TRUE(cfg.error().Message().starts_with("toml: line ")) << cfg.error().Message();
    }
}

// The decoder recurses once per level of nesting; text deeper or larger than any real file
// is refused before it sees it, whatever form the nesting takes.
TEST(ParseCiConfig, DeepOrHugeTextIsRefusedBeforeTheDecoder) {
    const std::string tooDeep = "nested deeper than 64 levels";
    struct Case {
        std::string name, text, want;
    };
    const std::vector<Case> refused = {
        {"a key of 200,000 parts", "z" + Repeat(".k", 200000) + " = 1\n[on]\npush = true\n",
         "the file is larger than 262144 bytes"},
        {"a key of 100,000 parts", "z" + Repeat(".k", 100000) + " = 1\n",
         "toml: line 2: " + tooDeep},
        {"a header of 100,000 parts", "[a" + Repeat(".a", 100000) + "]\n",
         "toml: line 2: " + tooDeep},
        {"an array of tables of 100,000 parts", "[[a" + Repeat(".a", 100000) + "]]\n",
         "toml: line 2: " + tooDeep},
        {"100,000 arrays", "x = " + Repeat("[", 100000) + Repeat("]", 100000) + "\n",
         "toml: line 2: " + tooDeep},
        {"arrays over lines", "x = [\n" + Repeat("[\n", 100) + Repeat("]\n", 100) + "]\n",
         "toml: line 65: " + tooDeep},
        {"40,000 inline tables", "x = " + Repeat("{a=", 40000) + "1" + Repeat("}", 40000) + "\n",
         "toml: line 2: " + tooDeep},
        {"levels that only add up too deep",
         "[[" + Repeat("a.", 31) + "a]]\n" + Repeat("b.", 20) + "b = [" + Repeat("{c = [", 10) +
             "1" + Repeat("]}", 10) + "]\n",
         "toml: line 3: " + tooDeep},
        {"a huge file of small keys", Repeat("k = 1\n", 50000),
         "the file is larger than 262144 bytes"},
    };
    for (const auto& c : refused) {
        auto cfg = ParseCiConfig(kHead + c.text + kStep);
        ASSERT_FALSE(cfg) << c.name;
        EXPECT_EQ(cfg.error().Message(), c.want) << c.name;
    }
    // The filler alone is as long as the limit, so the head and the step push the text past it.
    // The error must also be recognisable by identity, not just by its message.
    auto huge = ParseCiConfig(kHead + Repeat("a", maxPipelineBytes) + kStep);
    ASSERT_FALSE(huge);
    EXPECT_TRUE(Is(huge.error(), ErrPipelineTooLarge));

    // Up to the limit a file parses, and brackets, dots and quotes inside strings, quoted keys
    // and comments are not nesting.
    const std::string deep = "z" + Repeat(".k", 63) + " = 1\nx = " + Repeat("[", 63) +
                             Repeat("]", 63) + "\n[" + Repeat("t.", 62) + "t]\ny = 2\n";
    // Each of the three forms reaches 64 levels exactly: a key of 64 parts, a key with 63 arrays,
    // and a header of 63 parts with the key y below it.
    EXPECT_EQ(parse(kHead + deep + kStep).Steps.size(), 1u);
    // One copy holds 1000 brackets, braces and dots, so counting a single one of them as nesting
    // would pass 64 levels. The strings around it end in awkward ways: an escaped quote, a
    // backslash that does not escape in a literal string, and multi-line strings closed by five
    // quotes, two of which are content. Twelve copies come to about 36,000 bytes, well under the
    // size limit.
    const std::string b = Repeat("[{.", 1000);
    const std::string hidden = "# " + b + "\n" +                                      //
                               "basic = \"" + b + "\\\" " + b + "\" # " + b + "\n" +  //
                               "literal = '" + b + "\\'\n" +                          //
                               "multi = \"\"\"a \"\" b \\\"\"\" " + b + "\n" + b +    //
                               " \"\"\"\"\"\n" +                                      //
                               "multi_literal = '''" + b + "\n'' " + b + "'''''\n" +  //
                               "\"" + Repeat("q.", 100) + "\" = 1\n" +                //
                               "inline = { \"" + b + "\" = '" + b + "', c = [\"]]]\", '}}}'] }\n" +
                               "[\"" + b + "\"]\n";
    auto cfg = ParseCiConfig(kHead + kStep + hidden);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Steps.size(), 1u);
}

// Takes the number as the validator prints it, which may differ from the file: 1e30 is shown as
// 1e+30.
std::string cpuRefused(std::string_view shown) {
    return fmt::format(
        "cpu_limit {} is not a number of CPU cores. Use a finite number up to 9223372036, or 0 "
        "for no limit.",
        shown);
}

TEST(ValidateCiConfig, FirstProblemInOrder) {
    // extra goes between kHead and the steps, so it can hold top-level keys, and an empty want
    // means the config is valid. The case with both a bad cpu_limit and a bad memory_limit fixes
    // the order in which they are reported.
    struct Case {
        std::string extra, steps, want;
    } cases[] = {
        {"", kStep, ""},
        {"[[copy]]\nimage = \"b\"\nfrom = \"/usr/local/bin/bun\"\nto = \"/usr/local/bin/bun\"\n",
         kStep,
         "[[copy]] \"to\" is a directory, so /usr/local/bin/bun lands at /usr/local/bin/bun/bun. "
         "Drop the last path segment from \"to\"."},
        {"[[copy]]\nimage = \"b\"\nfrom = \"/usr/local/bin/bun\"\nto = \"/usr/local/bin\"\n", kStep,
         ""},
        // The engine counts nano-CPUs in 64 bits; no value may overflow it or mean no limit.
        {"cpu_limit = inf\n", kStep, cpuRefused("inf")},
        {"cpu_limit = -inf\n", kStep, cpuRefused("-inf")},
        {"cpu_limit = nan\n", kStep, cpuRefused("nan")},
        {"cpu_limit = 1e30\n", kStep, cpuRefused("1e+30")},
        {"cpu_limit = 9223372037\n", kStep, cpuRefused("9223372037")},
        {"cpu_limit = 9223372036\n", kStep, ""},
        {"cpu_limit = 1.5\n", kStep, ""},
        {"cpu_limit = -2\n", kStep, ""},
        {"cpu_limit = inf\nmemory_limit = \"8GB\"\n", kStep, cpuRefused("inf")},
        {"memory_limit = \"8GB\"\n", kStep,
         "memory_limit \"8GB\" is not a size. Use a number with an optional K, M or G suffix."},
        {"", kStep + "[steps.build_image]\n",
         "step \"build\": build_image needs context when clone_project_to is not set"},
        {"", kStep + "[steps.build_image]\ncontext = \"ctx\"\n",
         "step \"build\": build_image context \"ctx\" must be an absolute path"},
        {"clone_project_to = \"/p\"\n", kStep + "[steps.build_image]\nfile = \"../x\"\n",
         "step \"build\": build_image file \"../x\" must be a relative path inside the context"},
        {"clone_project_to = \"/p\"\n", kStep + "[steps.build_image]\nfile = \"/x\"\n",
         "step \"build\": build_image file \"/x\" must be a relative path inside the context"},
        {"clone_project_to = \"/p\"\n", kStep + "[steps.build_image]\nfile = \"a/../b\"\n", ""},
        {"clone_project_to = \"/p\"\n", kStep + "[steps.build_image]\ntarget = \"-x\"\n",
         "step \"build\": build_image target \"-x\" is not a stage name"},
        {"clone_project_to = \"/p\"\n", kStep + "[steps.build_image]\nargs = { \"1A\" = \"x\" }\n",
         "step \"build\": build_image arg \"1A\" is not a valid name"},
        {"clone_project_to = \"/p\"\n",
         kStep + "[steps.build_image]\nsecrets = [\"OK\", \"a-b\"]\n",
         "step \"build\": build_image secret \"a-b\" is not a valid name"},
        {"clone_project_to = \"/p\"\n", kStep + "[steps.build_image]\nimage = \"Web\"\n",
         "step \"build\": build_image image \"Web\" must be lowercase path segments"},
        // The engine would refuse the container: a mount at a relative path, over the whole
        // container, or two at one place.
        {"cache = [\"/ok\", \"rel/cache\"]\n", kStep,
         "cache path \"rel/cache\" must be an absolute path."},
        {"cache = [\"/\"]\n", kStep,
         "cache path \"/\" is the root directory. Cache a directory below it."},
        {"cache = [{ path = \"/x/..//.\" }]\n", kStep,
         "cache path \"/x/..//.\" is the root directory. Cache a directory below it."},
        {"cache = [\"/dup\", \"/other\", \"/dup/\"]\n", kStep,
         "cache paths \"/dup\" and \"/dup/\" name the same directory. List it once."},
        {"cache = [\"/a//b/../c\", { path = \"/a/c\", max_size = \"1g\" }]\n", kStep,
         "cache paths \"/a//b/../c\" and \"/a/c\" name the same directory. List it once."},
        {"cache = [\"/dup\", \"/dup\"]\n", kStep,
         "cache paths \"/dup\" and \"/dup\" name the same directory. List it once."},
        {"cache = [\"/dup\", \"/dup2\", \"/dup/x\"]\n", kStep, ""},
        {"clone_project_to = \"p\"\n", kStep, "clone_project_to (\"p\") must be an absolute path."},
        {"clone_project_to = \"/ci/build/project\"\ncache = [\"/ci/build\"]\n", kStep,
         "cache path \"/ci/build\" overlaps clone_project_to (\"/ci/build/project\"). The checkout "
         "is extracted over that directory and a `clear` step deletes it. Move the cache outside "
         "the clone directory."},
        {"clone_project_to = \"/ci/build/project\"\ncache = "
         "[\"/ci/build/project/node_modules/\"]\n",
         kStep,
         "cache path \"/ci/build/project/node_modules/\" overlaps clone_project_to "
         "(\"/ci/build/project\"). The checkout is extracted over that directory and a `clear` "
         "step deletes it. Move the cache outside the clone directory."},
        {"clone_project_to = \"/ci/build/project\"\ncache = [\"/ci/build/projects\"]\n", kStep, ""},
    };
    // For the CPU cases, 9223372036 cores times 10^9 still fits in a signed 64-bit integer, and
    // one core more does not. Cache paths are compared in normalised form, so /a//b/../c equals
    // /a/c, but messages quote them as written. Overlap with the clone directory is refused in
    // both directions and goes by whole segments: /ci/build and /ci/build/project/node_modules/
    // clash with /ci/build/project, while /ci/build/projects does not.
    for (const auto& c : cases) {
        auto cfg = parse(kHead + c.extra + c.steps);
        EXPECT_EQ(ValidateCiConfig(cfg), c.want) << c.extra << c.steps;
    }
}

// A file's steps are bounded far above any real pipeline: each is a row and a log in every
// run. The bound comes first, ahead of what the steps hold.
TEST(ValidateCiConfig, StepsOfAFileAreBounded) {
    std::string steps;
    // All 256 steps share the name build, so this also relies on step names not having to be
    // unique.
    for (size_t i = 0; i < maxPipelineSteps; ++i) steps += kStep;
    EXPECT_EQ(ValidateCiConfig(parse(kHead + steps)), "");
    // Faulty on its own, since its target repeats the last segment of the source. The step count
    // must still be reported instead.
    const std::string one = "[[copy]]\nimage = \"b\"\nfrom = \"/a/x\"\nto = \"/b/x\"\n";
    EXPECT_EQ(ValidateCiConfig(parse(kHead + one + steps + kStep)),
              "257 [[steps]] defined, more than the 256 allowed. Combine some steps.");
}

TEST(Sizes, NanoCPUsOfACPULimit) {
    // Zero and negative limits become 0, meaning no limit. 1e-12 cores is 0.001 nano-CPUs; rounded
    // to 0 it would turn a tiny limit into none, so it counts as 1.
    const std::pair<double, int64_t> cases[] = {
        {1.5, 1500000000},
        {0, 0},
        {-1, 0},
        {9223372036, 9223372036000000000},
        // Too small to count is still a limit, which the engine refuses or applies.
        {1e-12, 1},
    };
    for (auto [cores, nano] : cases) EXPECT_EQ(nanoCPUs(cores), nano) << cores;
}

TEST(Sizes, ParseAndFormat) {
    // A result of 0 stands for unreadable text as well as zero. Fractions of a byte are cut off,
    // so 1.9 gives 1, and a space may precede the suffix but not the number. A lower-case b may
    // follow the unit but an upper-case B may not, which is why 3Gb reads and 8GB does not.
    // 8589934592g is 2^33 * 2^30 = 2^63, one more than int64_t holds, and gives 0.
    struct Parse {
        std::string_view text;
        int64_t want;
    } parses[] = {
        {"2g", 2147483648}, {"1.5 M", 1572864},  {"512", 512}, {"8GB", 0}, {"0", 0},   {"1k", 1024},
        {"1kb", 1024},      {"1.9", 1},          {"", 0},      {"-1", 0},  {"1 T", 0}, {" 1", 0},
        {"8589934592g", 0}, {"3Gb", 3221225472},
    };
    for (const auto& p : parses) EXPECT_EQ(parseMemoryBytes(p.text), p.want) << p.text;
    // Below 1024 the count is printed whole; from there on it is divided by 1024 per unit and
    // shown with one decimal. T is the largest unit, so 2048 of them are not scaled further.
    struct Format {
        int64_t n;
        std::string_view want;
    } formats[] = {
        {0, "0B"},
        {512, "512B"},
        {1023, "1023B"},
        {1024, "1.0K"},
        {1610612736, "1.5G"},
        {8589934592, "8.0G"},
        {3221225472, "3.0G"},
        {int64_t(2048) << 40, "2048.0T"},
    };
    for (const auto& f : formats) EXPECT_EQ(formatBytes(f.n), f.want) << f.n;
}

TEST(ShouldTriggerPush, PushForms) {
    struct Case {
        std::string on;
        std::string_view branch;
        bool want;
    } cases[] = {
        {"push = [\"main\", \"release/*\"]", "main", true},
        {"push = [\"main\", \"release/*\"]", "release/2", true},
        {"push = [\"main\", \"release/*\"]", "feature/x", false},
        {"push = [\"main\", \"release/*\"]", "release/2/fix", false},
        {"push = true", "feature/x", true},
        {"push = false", "main", false},
        {"push = [\"*\"]", "feature/x", true},
        {"tag = true", "main", false},
    };
    for (const auto& c : cases) {
        auto cfg = parse(kHead + "[on]\n" + c.on + "\n" + kStep);
        EXPECT_EQ(shouldTriggerPush(cfg, c.branch), c.want) << c.on << " " << c.branch;
    }
}

TEST(VariableOverrides, OnlyValuesThatDifferFromTheDefault) {
    auto cfg = parse(kHead +
                     "[variables]\nVERSION = { default = \"1.0\" }\nEMPTY = {}\nSAME = { "
                     "default = \"x\" }\nMISSING = {}\n" +
                     kStep);
    // Form fields count only with the var_ prefix and for declared variables, and the first value
    // wins, so VERSION becomes 2.0 and not 3.0. SAME equals its default and is left out, as is
    // MISSING, which the form does not send.
    std::map<std::string, std::vector<std::string>> form = {
        {"var_VERSION", {"2.0", "3.0"}}, {"var_EMPTY", {""}}, {"var_SAME", {"x"}},
        {"var_UNDECLARED", {"y"}},       {"VERSION", {"9"}},
    };
    EXPECT_EQ(VariableOverrides(cfg, form),
              (std::map<std::string, std::string>{{"VERSION", "2.0"}}));
    // Clearing a field whose default is "x" is a real change and must be passed on, while EMPTY,
    // blank by default, still is not.
    form["var_SAME"] = {""};
    EXPECT_EQ(VariableOverrides(cfg, form),
              (std::map<std::string, std::string>{{"SAME", ""}, {"VERSION", "2.0"}}));
}

// The template the CI page offers for download, as the server embeds and serves it.
TEST(ParseCiConfig, TheDownloadableTemplateIsARunnablePipeline) {
    auto file = assets::Find("vellumquire-ci-template.toml");
    ASSERT_TRUE(file);
    auto cfg = parse(std::string(file->data));
    EXPECT_EQ(ValidateCiConfig(cfg), "");
    std::vector<std::string> names;
    for (const auto& step : cfg.Steps) names.push_back(step.Name);
    // Compared as a whole list, so adding, renaming or moving a step in the template means
    // changing this list as well.
    EXPECT_EQ(names,
              (std::vector<std::string>{"setup", "lint", "build", "test", "package", "cleanup"}));
    EXPECT_TRUE(cfg.Variables.empty());
    EXPECT_TRUE(cfg.VariableOrder.empty());
    EXPECT_TRUE(cfg.Cache.empty());
    EXPECT_TRUE(cfg.Copy.empty());
    EXPECT_EQ(cfg.CloneProjectTo, "/ci/build/project");
    EXPECT_EQ(cfg.On.Push.Patterns, std::vector<std::string>{"main"});
    EXPECT_FALSE(cfg.On.Tag);
    // The cleanup step comes last and carries the always flag.
    EXPECT_TRUE(cfg.Steps.back().Always);
    EXPECT_TRUE(std::string_view(file->data).starts_with("# Vellumquire CI pipeline template.\n"));
    EXPECT_EQ(std::string_view(file->data).find("VellumQuire"), std::string_view::npos);
}

}  // namespace
}  // namespace vq::ci
