/*
 * Checks how Load() turns environment variables into a Config: defaults, number clamping, flags,
 * validation and the values derived from BASE_URL. The tests set variables through ScopedEnv, call
 * Load() and compare fields; where warnings matter, a LogCapture is in place before Load() so that
 * its lines can be compared too. Unreadable numbers and odd flag values cost only a warning, while
 * a failed validation makes Load() return an error. CanPullImages is tested on a Config built by
 * hand.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <vector>

#include "base/log.hpp"
#include "config/config.hpp"
#include "support/env.hpp"

namespace vq::config {
namespace {

using vq::testing::ScopedEnv;

// Captures the log lines written while it lives, without their date prefix.
class LogCapture {
public:
    LogCapture() {
        // The prefix is taken to be exactly 20 characters, and substr throws on a shorter line.
        // The trailing newline is kept, so expected texts end in one. The lambda holds this, so
        // the object must not be copied or moved while installed.
        SetLogSink([this](std::string_view line) { lines.emplace_back(line.substr(20)); });
    }
    // Without this reset a later log line would write into a destroyed vector.
    ~LogCapture() { SetLogSink(nullptr); }
    std::vector<std::string> lines;
};

TEST(Config, DefaultsAndDerivedPaths) {
    ScopedEnv env;
    // A value inherited from the shell that runs the tests would hide a default, so these are
    // removed before Load().
    for (const char* v : {"PORT", "DATA_DIR", "BASE_URL", "OWNER_DISPLAY_NAME", "COMMITTER_NAME",
                          "COMMITTER_EMAIL", "REGISTRATION_TYPE", "REGISTRY_PULL",
                          "SCANNED_REPO_PRIVATE", "SSH_HOST_KEY_PATH"}) {
        env.Unset(v);
    }
    LogCapture log;
    auto c = Load();
    ASSERT_TRUE(c) << c.error().Message();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(c->Port, 3000);
    EXPECT_EQ(c->SSHPort, 2222);
    EXPECT_EQ(c->DataDir, std::string(cwd) + "/data");
    EXPECT_EQ(c->BaseURL, "http://localhost:3000");
    EXPECT_EQ(c->PublicOrigin, "http://localhost:3000");
    EXPECT_FALSE(c->PublicHTTPS);
    EXPECT_EQ(c->RegistrationType, "enabled");
    EXPECT_EQ(c->RegistryPull, "admin");
    EXPECT_TRUE(c->ScannedRepoPrivate);
    EXPECT_EQ(c->CommitterName, "Admin");
    EXPECT_EQ(c->CommitterEmail, "Admin@localhost");
    EXPECT_EQ(c->MaxUploadBytes, 10485760);
    // This is 4 * 1024^3, one more than 32 unsigned bits can hold, so the field needs 64 bits.
    EXPECT_EQ(c->CIMaxImageBytes, 4294967296);
    EXPECT_EQ(c->SSHHostKeyPath, c->DataDir + "/ssh_host_key");
    EXPECT_EQ(c->DBPath(), c->DataDir + "/vellumquire.db");
    EXPECT_EQ(c->CIArtifactsDir(), c->DataDir + "/ci/artifacts");
    EXPECT_EQ(c->AllowedSignersPath(), c->DataDir + "/allowed_signers");
    EXPECT_TRUE(log.lines.empty());
}

TEST(Config, Numbers) {
    // One table serves several fields because field is a pointer to an int64_t member. Values
    // below a minimum are raised without a warning: PORT 0 becomes 1, CI_VM_MEMORY_MB 512 becomes
    // 1024, MAX_UPLOAD_BYTES -5 becomes 0. Text that is not wholly a number, or is too big for 64
    // bits, gives the default and a warning; a leading plus is accepted, a leading space is not.
    struct Case {
        std::string var, value;
        int64_t Config::*field;
        int64_t want;
        std::string warning;
    } cases[] = {
        {"PORT", "0", &Config::Port, 1, ""},
        {"PORT", "8080", &Config::Port, 8080, ""},
        {"PORT", "abc", &Config::Port, 3000, R"(config: PORT="abc" is not a number, using 3000)"},
        {"PORT", " 80", &Config::Port, 3000, R"(config: PORT=" 80" is not a number, using 3000)"},
        {"PORT", "+81", &Config::Port, 81, ""},
        {"PORT", "65535", &Config::Port, 65535, ""},
        {"CI_VM_MEMORY_MB", "512", &Config::CIVMMemoryMB, 1024, ""},
        {"MAX_UPLOAD_BYTES", "0", &Config::MaxUploadBytes, 0, ""},
        {"MAX_UPLOAD_BYTES", "-5", &Config::MaxUploadBytes, 0, ""},
        {"MAX_UPLOAD_BYTES", "99999999999999999999", &Config::MaxUploadBytes, 10485760,
         R"(config: MAX_UPLOAD_BYTES="99999999999999999999" is not a number, using 10485760)"},
        {"CI_MAX_CONCURRENT", "0", &Config::CIMaxConcurrent, 1, ""},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{c.var, c.value}};
        LogCapture log;
        auto cfg = Load();
        ASSERT_TRUE(cfg);
        EXPECT_EQ((*cfg).*c.field, c.want) << c.var << "=" << c.value;
        std::vector<std::string> want;
        if (!c.warning.empty()) want.push_back(c.warning + "\n");
        EXPECT_EQ(log.lines, want) << c.var << "=" << c.value;
    }
}

TEST(Config, Flags) {
    // Matching is exact and case-sensitive. Empty, 0 and false read as false; the other values
    // here read as true, and only 1 and true do so without a warning, so FALSE switches the flag
    // on.
    struct Case {
        std::string value;
        bool want, warns;
    } cases[] = {
        {"", false, false},     {"0", false, false},    {"false", false, false},
        {"1", true, false},     {"true", true, false},  {"yes", true, true},
        {"FALSE", true, true},  {"TRUE", true, true},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"SSH_DISABLED", c.value}};
        LogCapture log;
        auto cfg = Load();
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->SSHDisabled, c.want) << c.value;
        if (c.warns) {
            ASSERT_EQ(log.lines.size(), 1u) << c.value;
            EXPECT_EQ(log.lines[0], "config: SSH_DISABLED=\"" + c.value + "\" is not a boolean, reading it as true\n");
        } else {
            EXPECT_TRUE(log.lines.empty()) << c.value;
        }
    }
}

TEST(Config, ScannedRepoPrivateHasItsOwnRule) {
    // Of these values only 0 and false turn the setting off. An empty value gives true, unlike
    // SSH_DISABLED, and no warning is logged, so a mistyped value leaves the setting on.
    struct Case {
        std::string value;
        bool want;
    } cases[] = {{"", true}, {"no", true}, {"1", true}, {"0", false}, {"false", false}, {"FALSE", true}};
    for (const auto& c : cases) {
        ScopedEnv env{{"SCANNED_REPO_PRIVATE", c.value}};
        LogCapture log;
        auto cfg = Load();
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->ScannedRepoPrivate, c.want) << c.value;
        EXPECT_TRUE(log.lines.empty());
    }
}

TEST(Config, WarningsFollowReadingOrder) {
    ScopedEnv env{{"PORT", "x"}, {"SSH_DISABLED", "yes"}, {"CI_VM_CPUS", "two"}};
    LogCapture log;
    ASSERT_TRUE(Load());
    ASSERT_EQ(log.lines.size(), 3u);
    // The order is number, flag, number, so warnings come out as each variable is read and are not
    // grouped by kind.
    EXPECT_TRUE(log.lines[0].starts_with("config: PORT="));
    EXPECT_TRUE(log.lines[1].starts_with("config: SSH_DISABLED="));
    EXPECT_TRUE(log.lines[2].starts_with("config: CI_VM_CPUS="));
}

TEST(Config, ValidationErrors) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> vars;
        std::string want;
    } cases[] = {
        {{{"REGISTRATION_TYPE", "Queue"}}, R"(REGISTRATION_TYPE "Queue" must be enabled, disabled or queue)"},
        {{{"PORT", "70000"}}, "PORT 70000 must be at most 65535"},
        {{{"SSH_PORT", "65536"}}, "SSH_PORT 65536 must be at most 65535"},
        {{{"REGISTRY_PULL", "everyone"}}, R"(REGISTRY_PULL "everyone" must be admin, users or public)"},
        {{{"BASE_URL", "example.com"}}, R"(BASE_URL "example.com" is not a valid URL)"},
        {{{"BASE_URL", "localhost:3000"}}, R"(BASE_URL "localhost:3000" is not a valid URL)"},
        {{{"BASE_URL", "http://"}}, R"(BASE_URL "http://" is not a valid URL)"},
        {{{"BASE_URL", "http://exa mple.com"}}, R"(BASE_URL "http://exa mple.com" is not a valid URL)"},
        // Only the first failing check is reported.
        {{{"REGISTRATION_TYPE", "x"}, {"BASE_URL", "nope"}}, R"(REGISTRATION_TYPE "x" must be enabled, disabled or queue)"},
    };
    for (const auto& c : cases) {
        // Each case starts from its own environment: as only the first failing check is reported,
        // a bad value left from an earlier row could hide the one under test.
        ScopedEnv env;
        for (const auto& [k, v] : c.vars) env.Set(k, v);
        auto cfg = Load();
        ASSERT_FALSE(cfg) << c.want;
        EXPECT_EQ(cfg.error().Message(), c.want);
    }
    // Set but empty counts as absent, so the default applies instead of the error for an unknown
    // type.
    ScopedEnv empty{{"REGISTRATION_TYPE", ""}};
    EXPECT_EQ(Load()->RegistrationType, "enabled");
}

TEST(Config, PublicAddressDerivation) {
    // A port is dropped from host and origin only when it is the scheme's own: 443 goes with https
    // and 80 with http, but https with 80 keeps it. The host is lower-cased there, while the email
    // keeps the spelling given and has neither port nor IPv6 brackets.
    struct Case {
        std::string baseURL;
        bool https;
        std::string host, origin, email;
    } cases[] = {
        {"https://Git.Example.COM:443/some/path?q=1", true, "git.example.com", "https://git.example.com",
         "Admin@Git.Example.COM"},
        {"http://Example.com:8080", false, "example.com:8080", "http://example.com:8080", "Admin@Example.com"},
        {"https://example.com:80", true, "example.com:80", "https://example.com:80", "Admin@example.com"},
        {"http://example.com:80/", false, "example.com", "http://example.com", "Admin@example.com"},
        {"HTTPS://example.com", true, "example.com", "https://example.com", "Admin@example.com"},
        {"http://[::1]:3000", false, "[::1]:3000", "http://[::1]:3000", "Admin@::1"},
    };
    for (const auto& c : cases) {
        ScopedEnv env{{"BASE_URL", c.baseURL}};
        env.Unset("OWNER_DISPLAY_NAME");
        env.Unset("COMMITTER_EMAIL");
        auto cfg = Load();
        ASSERT_TRUE(cfg) << c.baseURL;
        EXPECT_EQ(cfg->PublicHTTPS, c.https) << c.baseURL;
        EXPECT_EQ(cfg->PublicHost, c.host) << c.baseURL;
        EXPECT_EQ(cfg->PublicOrigin, c.origin) << c.baseURL;
        EXPECT_EQ(cfg->CommitterEmail, c.email) << c.baseURL;
    }
    // Addresses are the base, "/" and a path: the base is read without a trailing slash.
    const std::pair<std::string, std::string> bases[] = {
        {"http://example.com:80/", "http://example.com:80"},
        {"https://h/code//", "https://h/code"},
        {"https://Git.Example.COM:443/some/path?q=1", "https://Git.Example.COM:443/some/path?q=1"},
        {"http://h/?to=/", "http://h/?to=/"},
    };
    // All trailing slashes of the path go, so /code// loses two; a slash that ends the query
    // stays.
    for (const auto& [given, read] : bases) {
        ScopedEnv env{{"BASE_URL", given}};
        EXPECT_EQ(Load()->BaseURL, read) << given;
    }
    ScopedEnv env{{"OWNER_DISPLAY_NAME", "Ada"}, {"BASE_URL", "http://h"}};
    env.Unset("COMMITTER_NAME");
    // The owner's name becomes the committer's name, and that in turn the start of the email.
    // Load() reads the environment on each call, so the Set below takes effect at once.
    EXPECT_EQ(Load()->CommitterName, "Ada");
    EXPECT_EQ(Load()->CommitterEmail, "Ada@h");
    env.Set("COMMITTER_EMAIL", "git@h");
    EXPECT_EQ(Load()->CommitterEmail, "git@h");
}

TEST(Config, CanPullImages) {
    Config c;
    c.RegistryPull = "admin";
    EXPECT_FALSE(c.CanPullImages(true));
    c.RegistryPull = "users";
    EXPECT_TRUE(c.CanPullImages(true));
    EXPECT_FALSE(c.CanPullImages(false));
    c.RegistryPull = "public";
    EXPECT_TRUE(c.CanPullImages(false));
}

}  // namespace
}  // namespace vq::config
