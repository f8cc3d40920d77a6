/*
 * Checks names, refs and paths before they reach git, runs git as a child process under bounds of
 * time, data and output, and cuts its text output into pieces. The checks build on one another:
 * ValidRequestRef rests on PlainRefName and that on ValidRef, PlainPath on ValidPath and that on
 * ValidReadPath, so loosening a lower one loosens those above it. The constructor gathers the
 * environment once, and run starts from a copy of it. read, text and line end in run, which turns
 * the way a process ended into an error; asBadRef then matches on the message run composed, so the
 * two must change together.
 */
#include "gitcmd/git.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/crashpoint.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "gitcmd/internal.hpp"
#include "proc/process.hpp"

// Declared outside the namespace, since inside it the name would mean another variable than the C
// library's.
extern char** environ;

namespace vq::gitcmd {

const Error ErrInvalidRepoName("invalid repository name");
const Error ErrInvalidRef("invalid ref");
const Error ErrNotFound("not found");
const Error ErrAlreadyExists("already exists");
const Error ErrRefNotResolved("ref does not resolve");
const Error ErrRefChanged("ref changed concurrently");
const Error ErrPatchDoesNotApply("patch does not apply");
const Error ErrOutputTooLarge("output too large");
const Error ErrRepoNotEmpty("repository is not empty");
const Error ErrUnknownObjectFormat("unknown object format");
const Error ErrTagExists("a tag of that name exists");
const Error ErrBranchExists("a branch of that name exists");
const Error ErrTooCostly("too costly");

// Looks through wrapping, so it recognises the errors run builds around either value.
bool TooCostly(const Error& err) {
    return Is(err, ErrTooCostly) || Is(err, ErrOutputTooLarge);
}

const std::vector<std::string> ObjectFormats = {"sha1", "sha256"};

namespace {

// Compiled at the first call and kept; the initialisation of a local static is thread-safe.
const RE2& RepoNamePattern() {
    static const RE2 pattern("^[a-zA-Z0-9._-]+$");
    return pattern;
}

// "version=2" matches; a space, a line feed, an upper-case letter or a 65th byte does not.
const RE2& GitProtocolPattern() {
    static const RE2 pattern("^[a-z0-9=:._-]{1,64}$");
    return pattern;
}

// The resolved refs kept: ten thousand of the usual few dozen bytes, or a few hundred of the
// longest a URL carries. An entry's map and order nodes come to about this much beside it.
constexpr int64_t kResolvedRefBytes = 4 << 20;
// With a 40-digit id an entry weighs 168 bytes plus its key. 4 MiB over 10,000 entries is about
// 419 bytes each, so keys averaging more than some 250 bytes reach the byte budget before the
// entry count.
constexpr int64_t kEntryOverhead = 128;

}  // namespace

Error NewStaleError(std::string tip) {
    // Built before the next line moves `tip` into the payload; the other way round the message
    // would name an empty tip.
    std::string message = "file changed on the branch (tip " + tip + ")";
    return Error::Typed(std::move(message), StaleError{std::move(tip)});
}

// Splits at runs of whitespace and gives no empty pieces: "  a  b " becomes "a" and "b", and blank
// text becomes an empty list.
std::vector<std::string> Fields(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsSpaceASCII(s[i])) ++i;
        size_t start = i;
        while (i < s.size() && !IsSpaceASCII(s[i])) ++i;
        // Nothing was read when trailing whitespace ended the text, so no piece is added.
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// Unlike Fields it keeps empty pieces: "a//b" gives "a", "" and "b", and empty text gives one
// empty piece. The path and ref checks rely on this to notice doubled, leading and trailing
// slashes.
std::vector<std::string> Split(std::string_view s, char separator) {
    std::vector<std::string> out;
    for (;;) {
        auto at = s.find(separator);
        // At the last piece `at` is npos, and substr then takes all that is left.
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) return out;
        s.remove_prefix(at + 1);
    }
}

bool ValidRepoName(std::string_view name) {
    if (name.empty() || name == "v2") return false;
    // The pattern lets dots through, so two in a row need this test of their own: "a.b" passes,
    // "a..b" does not.
    if (name.find("..") != std::string_view::npos) return false;
    return RE2::FullMatch(name, RepoNamePattern());
}

bool ValidRef(std::string_view ref) {
    // A leading "-" would make git read the ref as an option.
    if (ref.empty() || ref.front() == '-') return false;
    if (ref.find("..") != std::string_view::npos) return false;
    // The length of 7 is needed because the set holds a NUL: without it the view would end after
    // the four whitespace characters, and NUL, ":" and the backslash would pass.
    return ref.find_first_of(std::string_view(" \t\n\r\0:\\", 7)) == std::string_view::npos;
}

bool PlainRefName(std::string_view name) {
    // ValidRef comes first because it refuses an empty name, on which back() would be undefined.
    if (!ValidRef(name) || name == "@" || name.back() == '.') return false;
    if (name.find("@{") != std::string_view::npos) return false;
    // Taken as unsigned so that bytes of UTF-8 names, 0x80 and above, do not turn negative and
    // fall below 0x20.
    const bool refused = std::ranges::any_of(name, [](unsigned char c) {
        return c < 0x20 || c == 0x7f ||
               std::string_view(" ~^:?*[\\").find(static_cast<char>(c)) != std::string_view::npos;
    });
    if (refused) return false;
    // The rules hold for each part between slashes: "a//b", "a/", "a/.b" and "x.lock/y" are all
    // refused.
    return std::ranges::none_of(Split(name, '/'), [](const std::string& part) {
        return part.empty() || part.front() == '.' || part.ends_with(".lock");
    });
}

bool ValidRequestRef(std::string_view ref) {
    // Without a step this is npos: `base` is then the whole ref and the loop below does not run.
    const size_t steps = ref.find_first_of("~^");
    const std::string_view base = ref.substr(0, steps);
    if (base != "@" && !PlainRefName(base)) return false;
    for (size_t i = steps; i < ref.size();) {
        if (ref[i] != '~' && ref[i] != '^') return false;
        // Skips the step's number, which may be missing. In "main~4^2" the loop takes "~4" at 4,
        // then "^2" at 6, and ends at 8; "main^{commit}" stops at the brace and is refused.
        for (++i; i < ref.size() && ref[i] >= '0' && ref[i] <= '9';) ++i;
    }
    return true;
}

// Looks at HEAD and lengths alone, so callers need PlainRefName as well. "HEAD" is refused as a
// whole name, while "x/HEAD" passes.
bool StorableRefName(std::string_view name) {
    if (name == "HEAD") return false;
    return std::ranges::all_of(
        Split(name, '/'), [](const std::string& part) { return part.size() <= MaxRefPartBytes; });
}

bool ValidReadPath(std::string_view path) {
    if (path.empty() || path.front() == '-' || path.front() == '/') return false;
    if (path.find('\0') != std::string_view::npos) return false;
    // Compares whole segments, so a file named "a..b" stays readable while "a/../b" is refused.
    // Empty and "." segments pass here; plainSegments refuses them.
    for (const auto& segment : Split(path, '/')) {
        if (segment == "..") return false;
    }
    return true;
}

bool ValidPath(std::string_view path) {
    return ValidReadPath(path) && path.find('\n') == std::string_view::npos;
}

namespace {

// Refuses "src//a", "./src" and "src/", whose trailing slash leaves an empty last piece.
bool plainSegments(std::string_view path) {
    return std::ranges::none_of(Split(path, '/'), [](const std::string& segment) {
        return segment.empty() || segment == ".";
    });
}

}  // namespace

bool PlainPath(std::string_view path) {
    return ValidPath(path) && plainSegments(path);
}

bool PlainReadPath(std::string_view path) {
    return ValidReadPath(path) && plainSegments(path);
}

bool IsFullObjectID(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    return std::ranges::all_of(
        text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Only the line feed is cut off: a carriage return before it stays in the line.
std::vector<std::string> splitLines(std::string_view text) {
    std::vector<std::string> lines;
    for (auto& piece : Split(text, '\n')) {
        if (!piece.empty()) lines.push_back(std::move(piece));
    }
    return lines;
}

std::string field(const std::vector<std::string>& parts, size_t i) {
    return i < parts.size() ? parts[i] : std::string();
}

// With a count of 2, "a", "b", a line feed, "c", "d", each letter ended by a NUL, gives the
// records (a, b) and (c, d). `count` must be at least 1, since with 0 the inner loop would consume
// nothing.
std::vector<std::vector<std::string>> nulRecords(std::string_view text, size_t count) {
    std::vector<std::vector<std::string>> records;
    while (!text.empty()) {
        std::vector<std::string> fields;
        while (fields.size() < count && !text.empty()) {
            // Text that ends without a NUL gives its rest as the last field, and the second min
            // keeps the cut within the text.
            const size_t end = std::min(text.find('\0'), text.size());
            fields.emplace_back(text.substr(0, end));
            text.remove_prefix(std::min(end + 1, text.size()));
        }
        // Dropped only between records, so line feeds inside a field, such as a commit body's, are
        // kept.
        if (!text.empty() && text.front() == '\n') text.remove_prefix(1);
        records.push_back(std::move(fields));
    }
    return records;
}

// Matches git's English wording, which the constructor's LC_ALL=C asks for. Errors run makes for a
// passed bound hold none of git's text, so they stay what they are.
Error asBadRef(std::string_view ref, const Error& err) {
    static constexpr std::string_view kinds[] = {
        "unknown revision",     "not a valid object name",       "bad revision",       "bad object",
        "bad default revision", "does not have any commits yet", "ambiguous argument",
        "failed to resolve",  // git tag's word for a target it cannot find
    };
    // git capitalises some of these ("fatal: Not a valid object name"), so case is ignored.
    std::string message = ToLowerASCII(err.Message());
    for (auto kind : kinds) {
        if (message.find(kind) != std::string::npos) return QuotedError(ref, ErrRefNotResolved);
    }
    return err;
}

SigStatus parseSigStatus(std::string_view letter) {
    if (letter.size() != 1) return "none";
    switch (letter[0]) {
        case 'G':
            return "good";
        case 'B':
        // A signature by a revoked key counts as bad, while an expired signature or key, X or Y,
        // is only unverified. git's N, for no signature, falls through to "none".
        case 'R':
            return "bad";
        case 'U':
        case 'X':
        case 'Y':
        case 'E':
            return "unverified";
    }
    return "none";
}

Git::Git(const config::Config& cfg)
    : cfg_(cfg),
      branches_(200, std::chrono::seconds(30)),
      tags_(200, std::chrono::seconds(30)),
      tagRevs_(200, std::chrono::seconds(30)),
      branchRows_(200, std::chrono::seconds(30)),
      tagRows_(200, std::chrono::seconds(30)),
      // Keyed by the ref a client asked for, which may be tens of KB long: the byte budget
      // counts the keys.
      commitIDs_(util::NewSizedCache<std::string, std::string>(
          10000, kResolvedRefBytes,
          [](const std::string& id) { return static_cast<int64_t>(id.size()) + kEntryOverhead; },
          std::chrono::seconds(30))),
      metas_(util::NewSizedCache<std::string, gitcmd::CommitMeta>(
          4096, 16 << 20,
          [](const gitcmd::CommitMeta& m) {
              // The 512 stands for the fields not measured: ids, names, addresses, dates and
              // parents.
              return static_cast<int64_t>(m.Subject.size() + m.Body.size() + 512);
          })),
      logPages_(util::NewSizedCache<std::string, std::vector<Commit>>(
          2048, 16 << 20,
          [](const std::vector<Commit>& page) {
              int64_t size = 0;
              for (const auto& c : page) {
                  size += static_cast<int64_t>(c.Hash.size() + c.Subject.size() + c.Author.size() +
                                               c.Date.size() + c.SigStatus.size());
              }
              return size;
          })),
      verdicts_(util::NewCache<std::string, gitcmd::SigStatus>(100000, {})),
      archiveSlots_(SlotRule(cfg.MaxConcurrentArchives)),
      fetchRoom_(cfg.DataDir, TestFetchBudget()) {
    logPages_.KeepFailures(TooCostly, kTooCostlyLife);
    // A snapshot of this process's environment, whose list ends in a null pointer; variables set
    // later do not reach git.
    for (char** e = environ; *e; ++e) env_.emplace_back(*e);
    // These come after the inherited entries. They keep the machine's and the user's git
    // configuration out of every run, and stop git from waiting at a prompt nobody would answer.
    for (const char* fixed :
         {"LC_ALL=C", "LANG=C", "GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_SYSTEM=/dev/null",
          "GIT_CONFIG_COUNT=0", "GIT_ASKPASS=echo", "GIT_TERMINAL_PROMPT=0"}) {
        env_.emplace_back(fixed);
    }
}

std::unique_ptr<Git> New(const config::Config& cfg) {
    return std::make_unique<Git>(cfg);
}

std::vector<std::string> Git::EnvWithProtocol(std::string_view value) const {
    std::vector<std::string> env = env_;
    // A value that does not match is left out without an error, and git is started as if the
    // client had asked for no protocol.
    if (RE2::FullMatch(value, GitProtocolPattern()))
        env.push_back("GIT_PROTOCOL=" + std::string(value));
    return env;
}

std::string Git::RepoPath(std::string_view name) const {
    std::string dir = std::string(name) + ".git";
    return JoinPath({cfg_.ReposDir(), dir});
}

// Checks the name before it becomes part of a path, but not whether the directory exists.
Result<std::string> Git::repoDir(std::string_view name) const {
    if (!ValidRepoName(name)) return Fail(QuotedError(name, ErrInvalidRepoName));
    return RepoPath(name);
}

// mu_ guards only the map and is released on return; the caller then locks the repository's own
// mutex, so waiting for one repository does not hold up the others. The unique_ptr keeps the mutex
// at one address while the map grows.
std::mutex& Git::lock(const std::string& name) {
    std::lock_guard guard(mu_);
    auto& slot = locks_[name];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

RunLimits BlobReadLimits(int64_t size) {
    // For a 30 MiB blob this is 256 + 4 * 30 = 376 MiB; a negative size counts as 0.
    return {kReadDeadline, kReadDataBytes + 4 * std::max<int64_t>(size, 0)};
}

int64_t TestFetchBudget() {
    return TestNumber("VQ_FETCH_BUDGET");
}

int64_t UploadPackDataBytes() {
    // Worked out once: with 8 usable cores, 384 + 8 * 16 = 512 MiB.
    static const int64_t bytes =
        (int64_t(384) << 20) +
        (int64_t(16) << 20) * UsableCores();
    return bytes;
}

namespace {

// Whole seconds read as "10s", anything else as "1500ms", so the text never rounds the bound.
std::string DurationText(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

std::string BytesText(int64_t bytes) {
    if (bytes % (1 << 20) == 0) return fmt::format("{} MiB", bytes >> 20);
    return fmt::format("{} bytes", bytes);
}

// What git writes when an allocation fails: its own wrappers ("Out of memory"), zlib's ("out of
// memory"), a failed map, a thread whose stack found no room.
bool OutOfData(std::string_view errors) {
    // Lower-cased once, so the signs below must be written in lower case.
    const std::string text = ToLowerASCII(errors);
    for (std::string_view sign :
         {"out of memory", "cannot allocate memory", "unable to create thread"}) {
        if (text.find(sign) != std::string::npos) return true;
    }
    return false;
}

}  // namespace

Output Git::run(const Context& ctx, const std::vector<std::string>& args,
                const std::vector<std::string>& extraEnv, std::optional<std::string_view> input,
                int64_t max, RunLimits limits) const {
    proc::Command command{"git", args, env_, {}};
    // Added after the runner's own entries, in this run's copy; env_ itself stays unchanged.
    if (!extraEnv.empty())
        command.env->insert(command.env->end(), extraEnv.begin(), extraEnv.end());
    proc::RunOptions options;
    options.input = input;
    options.maxOutput = max > 0 ? max : 0;
    options.maxDataBytes = limits.maxData > 0 ? limits.maxData : 0;
    options.firstOutputWithin = limits.firstOutput;
    Context runCtx = ctx;
    CancelFunc stop;
    // The timed context derives from the caller's, so the caller's cancellation still ends git as
    // well.
    if (limits.deadline.count() > 0) std::tie(runCtx, stop) = WithTimeout(ctx, limits.deadline);
    auto result = proc::Run(runCtx, command, options);
    // Must be read before stop(), which ends runCtx and would make any failure look late. When the
    // caller's context has ended too, the caller is taken as the cause.
    const bool late = result.error && runCtx.Done() && !ctx.Done();
    stop();
    // Only the first argument goes into messages, keeping the refs and paths of the later ones
    // out.
    std::string first = args.empty() ? std::string() : args.front();
    // Tested before the general failures, since git is killed here as well; the output collected
    // so far is dropped.
    if (result.outputTooLarge) {
        return {{},
                Error::Wrapped(fmt::format("git {}: {}", first, ErrOutputTooLarge.Message()),
                               ErrOutputTooLarge),
                ErrOutputTooLarge.Message()};
    }
    // When the caller has left meanwhile, this is skipped and the run is reported as an ordinary
    // failure below.
    if (result.silent && !ctx.Done()) {
        const std::string bound = "no output within " + DurationText(limits.firstOutput);
        auto message = fmt::format("git {}: {}: {}", first, bound, ErrTooCostly.Message());
        return {{}, Error::Wrapped(std::move(message), ErrTooCostly), bound, false, true};
    }
    if (!result.error) return {std::move(result.out), {}, {}};
    const std::string_view stderrText = TrimSpace(result.err);
    // Memory complaints count as a passed bound only where a data limit was set; without one they
    // are an ordinary git failure.
    if (late || (options.maxDataBytes > 0 && OutOfData(stderrText))) {
        std::string bound = late ? "deadline of " + DurationText(limits.deadline) + " passed"
                                 : "data limit of " + BytesText(limits.maxData) + " reached";
        auto message = fmt::format("git {}: {}: {}", first, bound, ErrTooCostly.Message());
        return {std::move(result.out), Error::Wrapped(std::move(message), ErrTooCostly),
                late ? bound : std::string(stderrText), late};
    }
    // Keeps the partial output, and wraps the process error so that callers can still test for it
    // with Is.
    auto message = fmt::format("git {}: {}: {}", first, result.error.Message(), stderrText);
    return {std::move(result.out), Error::Wrapped(std::move(message), result.error),
            std::string(stderrText.empty() ? std::string_view(result.error.Message())
                                           : stderrText)};
}

Output Git::read(const Context& ctx, const std::vector<std::string>& args,
                 std::optional<std::string_view> input, int64_t max, RunLimits limits) const {
    return run(ctx, args, {}, input, max, limits);
}

Output Git::text(const Context& ctx, const std::vector<std::string>& args) const {
    return read(ctx, args);
}

Output Git::line(const Context& ctx, const std::vector<std::string>& args) const {
    auto output = read(ctx, args);
    // Trims the ends only: several lines of output stay several lines. The error fields pass
    // through, so callers still check `err`.
    output.out = std::string(TrimSpace(output.out));
    return output;
}

}  // namespace vq::gitcmd
