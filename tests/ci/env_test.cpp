/*
 * Pins down the environment list built for a CI run, the variables map derived from it, and the
 * masking of secret values in log text. branchRun supplies the run; buildEnvVars combines it with
 * config, overrides and secrets into ordered NAME=value strings plus the secret values. buildVars
 * then takes that list back and leaves the secret names out. Whole lists are compared, so order
 * counts as much as content.
 */
#include "ci/env.hpp"

#include <gtest/gtest.h>

#include "ci/output.hpp"
#include "ci/runner.hpp"

namespace vq::ci {
namespace {

runRow branchRun() {
    runRow r;
    r.TriggerSource = "push";
    r.CommitSha = "0123456789abcdef0123456789abcdef01234567";
    r.CommitBranch = "main";
    return r;
}

TEST(BuildEnvVars, PredefinedVariablesInOrder) {
    // CI_REPO_NAME keeps the case of MyApp, while CI_REGISTRY has it in lower case.
    auto env = buildEnvVars(7, "MyApp", "http://h:8080", "h:8080", Config{}, {}, branchRun(), {});
    EXPECT_EQ(env.env, (std::vector<std::string>{
                           "CI=true",
                           "CI_PIPELINE_ID=7",
                           "CI_REPO_NAME=MyApp",
                           "CI_SERVER_URL=http://h:8080",
                           "CI_TRIGGER_SOURCE=push",
                           "CI_COMMIT_SHA=0123456789abcdef0123456789abcdef01234567",
                           "CI_COMMIT_SHORT_SHA=01234567",
                           "CI_COMMIT_BRANCH=main",
                           "CI_COMMIT_TAG=",
                           "CI_COMMIT_REF_NAME=main",
                           "CI_REGISTRY=h:8080/myapp",
                       }));
    EXPECT_TRUE(env.secretValues.empty());

    runRow tag = branchRun();
    tag.TriggerSource = "tag";
    tag.CommitBranch = "";
    tag.CommitTag = "v1";
    // Shorter than the eight characters a short id takes, so it has to come back whole.
    tag.CommitSha = "abc";
    env = buildEnvVars(7, "r", "u", "h", Config{}, {}, tag, {});
    EXPECT_EQ(env.env[6], "CI_COMMIT_SHORT_SHA=abc");
    EXPECT_EQ(env.env[7], "CI_COMMIT_BRANCH=");
    EXPECT_EQ(env.env[9], "CI_COMMIT_REF_NAME=v1");
}

TEST(BuildEnvVars, VariablesOverridesAndSecretsKeepFirstPlaces) {
    Config cfg;
    // VERSION goes from 1.0 to the override 2.0 to the secret hidden, yet keeps its first place.
    // EMPTY has an empty default and no override and gets no entry, whereas the empty override A
    // still gives "A=".
    cfg.Variables = {
        {"VERSION", {"1.0", ""}}, {"EMPTY", {"", ""}}, {"CI_COMMIT_BRANCH", {"dev", ""}}};
    cfg.VariableOrder = {"VERSION", "EMPTY", "CI_COMMIT_BRANCH"};
    std::map<std::string, std::string> overrides = {{"VERSION", "2.0"}, {"B", "b"}, {"A", ""}};
    std::vector<secret> secrets = {
        {"CI_COMMIT_SHA", "s3cret"}, {"VERSION", "hidden"}, {"TOKEN", "t"}};
    // Replacing CI_COMMIT_BRANCH with dev does not reach CI_COMMIT_REF_NAME, which still comes
    // from the run.
    auto env = buildEnvVars(1, "r", "u", "h", cfg, overrides, branchRun(), secrets);
    std::vector<std::string> want = {
        "CI=true",
        "CI_PIPELINE_ID=1",
        "CI_REPO_NAME=r",
        "CI_SERVER_URL=u",
        "CI_TRIGGER_SOURCE=push",
        "CI_COMMIT_SHA=s3cret",
        "CI_COMMIT_SHORT_SHA=01234567",
        "CI_COMMIT_BRANCH=dev",
        "CI_COMMIT_TAG=",
        "CI_COMMIT_REF_NAME=main",
        "CI_REGISTRY=h/r",
        "VERSION=hidden",
        "A=",
        "B=b",
        "TOKEN=t",
    };
    EXPECT_EQ(env.env, want);
    EXPECT_EQ(env.secretValues, (std::vector<std::string>{"s3cret", "hidden", "t"}));

    // Three of the 15 names belong to secrets, which leaves 12.
    auto vars = buildVars(env.env, secrets);
    EXPECT_FALSE(vars.count("CI_COMMIT_SHA"));
    EXPECT_FALSE(vars.count("VERSION"));
    EXPECT_FALSE(vars.count("TOKEN"));
    EXPECT_EQ(vars.at("CI_COMMIT_BRANCH"), "dev");
    EXPECT_EQ(vars.at("A"), "");
    EXPECT_EQ(vars.size(), want.size() - 3);
}

TEST(MaskLog, FullPartialAndTruncated) {
    const std::vector<std::string> values = {"abc", "abcdef", "", " ", "\t \n", "xyz"};
    struct Case {
        std::string text;
        bool partial;
        std::string want;
    } cases[] = {
        {"key=abcdef end", false, "key=[MASKED] end"},
        {"abc abcdef abcabc", false, "[MASKED] [MASKED] [MASKED][MASKED]"},
        {"a b  c\t\n", false, "a b  c\t\n"},  // blank secrets leave the blanks alone
        {"a b  c ", true, "a b  c "},
        {"token: ab", false, "token: ab"},
        {"token: ab", true, "token: "},
        {"token: abcde", true, "token: [MASKED]de"},  // "de" starts no value
        {"token: abcd", true, "token: [MASKED]d"},
        {"token: xy", true, "token: "},
        {"done", true, "done"},
        {"out ab" + logTruncatedMarker, false, "out " + logTruncatedMarker},
        {"out abc" + logTruncatedMarker, false, "out [MASKED]" + logTruncatedMarker},
        {"out ab" + logTruncatedMarker, true, "out " + logTruncatedMarker},
    };
    // A partial text may end in the middle of a secret, so a tail that begins some value is held
    // back: "token: ab" gives "token: ". The same happens before the truncation marker even when
    // partial is false.
    for (const auto& c : cases) {
        EXPECT_EQ(maskLog(c.text, values, c.partial), c.want) << c.text << " partial " << c.partial;
    }
    EXPECT_EQ(maskSecrets("a a", {" "}), "a a");
    EXPECT_EQ(maskSecrets("aaaa", {"aa"}), "[MASKED][MASKED]");
    EXPECT_EQ(maskSecrets("nothing", {}), "nothing");
}

}  // namespace
}  // namespace vq::ci
