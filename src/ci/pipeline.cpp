/*
 * Turns the text of a pipeline file into a Config and judges whether that Config can be run.
 * ParseCiConfig has toml++ build a tree, lets Decoder copy the known keys into the model, then
 * makes the structural checks and records the written order of the variables. ValidateCiConfig
 * works later on the finished Config and reports one problem as a sentence. The helpers after it
 * read and print byte sizes, match branches against the push patterns and pick out form values
 * that differ from the defaults. Failures travel as values: the decoder through its shared err
 * field, the checks through returned text.
 */
#include "ci/pipeline.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <tuple>

// The decoder reports failures as values; nothing it does may throw out of this file.
#define TOML_EXCEPTIONS 0
// Both macros must stand before the toml++ include, which reads them while it is preprocessed.
// With exceptions off, toml::parse returns a result to be tested for failure, as ParseCiConfig
// does.
#define TOML_HEADER_ONLY 1
#include <toml++/toml.h>

#include "base/text.hpp"
#include "util/format.hpp"

namespace vq::ci {
namespace {

// Build argument and secret names must have this shape, so `_TOKEN2` passes while `2TOKEN` and
// `MY-TOKEN` do not.
const RE2 varNamePattern("^[A-Za-z_][A-Za-z0-9_]*$");
// The first character must be a letter or digit, so a target such as `-x` cannot pass for a stage
// name.
const RE2 stageNamePattern("^[A-Za-z0-9][A-Za-z0-9._-]*$");
// Captures the number and the unit letter: "1.5 M" gives "1.5" and "M", "512b" gives "512" and an
// empty unit. There is no place for a sign, so negative sizes never match.
const RE2 sizePattern(R"(^(\d+(?:\.\d+)?)\s*([kmgKMG]?)b?$)");

// Decodes the model's keys and keeps the first failure: a value of the wrong type names its
// line and key; a decoding hook's own message stands as it is.
class Decoder {
public:
    // Once set it is not replaced. Some methods carry on reading after a failure, so the Config
    // may be half filled and must be dropped when this is set.
    Error err;

    void typeError(const toml::node& node, std::string_view key, std::string_view want) {
        if (err) return;
        err = Errorf("toml: line {}: {} must be {}", node.source().begin.line, key, want);
    }
    void hookError(std::string message) {
        if (!err) err = Error(std::move(message));
    }

    // `key` is looked up in `t`, while `path` is only the name shown in the message, such as
    // "steps.name". A missing key leaves `out` alone, so the model's default stands; the other
    // readers of single values follow the same rule.
    void text(const toml::table& t, std::string_view key, std::string& out, std::string_view path) {
        auto* n = t.get(key);
        if (!n) return;
        if (auto* v = n->as_string()) {
            out = v->get();
            return;
        }
        typeError(*n, path, "a string");
    }
    void boolean(const toml::table& t, std::string_view key, bool& out, std::string_view path) {
        auto* n = t.get(key);
        if (!n) return;
        if (auto* v = n->as_boolean()) {
            out = v->get();
            return;
        }
        typeError(*n, path, "a boolean");
    }
    // Only a TOML integer is taken: `timeout = 30.0` is a type error, not 30.
    void integer(const toml::table& t, std::string_view key, int64_t& out, std::string_view path) {
        auto* n = t.get(key);
        if (!n) return;
        if (auto* v = n->as_integer()) {
            out = v->get();
            return;
        }
        typeError(*n, path, "an integer");
    }
    // Whole numbers are accepted as well, so `cpu_limit = 2` need not be written `2.0`.
    void number(const toml::table& t, std::string_view key, double& out, std::string_view path) {
        auto* n = t.get(key);
        if (!n) return;
        if (auto* v = n->as_floating_point()) {
            out = v->get();
        } else if (auto* i = n->as_integer()) {
            out = static_cast<double>(i->get());
        } else {
            typeError(*n, path, "a number");
        }
    }
    // Appends to `out` without clearing it. Elements ahead of a wrong one stay there, which does
    // no harm as the error discards the whole Config.
    void texts(const toml::table& t, std::string_view key, std::vector<std::string>& out,
               std::string_view path) {
        auto* n = t.get(key);
        if (!n) return;
        auto* arr = n->as_array();
        if (!arr) return typeError(*n, path, "an array of strings");
        for (auto& el : *arr) {
            auto* s = el.as_string();
            if (!s) return typeError(el, path, "an array of strings");
            out.push_back(s->get());
        }
    }
    // Null means either an absent key or a wrong type; only err tells the two apart.
    const toml::table* table(const toml::table& t, std::string_view key, std::string_view path) {
        auto* n = t.get(key);
        if (!n) return nullptr;
        if (auto* sub = n->as_table()) return sub;
        typeError(*n, path, "a table");
        return nullptr;
    }
    // An array of tables, each handed to `each`.
    template <class F>
    void tables(const toml::table& t, std::string_view key, std::string_view path, F each) {
        auto* n = t.get(key);
        if (!n) return;
        auto* arr = n->as_array();
        if (!arr) return typeError(*n, path, "an array of tables");
        for (auto& el : *arr) {
            auto* sub = el.as_table();
            if (!sub) return typeError(el, path, "an array of tables");
            each(*sub);
            // Elements after a failed one are not decoded, since their errors would be dropped
            // anyway.
            if (err) return;
        }
    }

    // A single text or an array of texts.
    void stringList(const toml::table& t, std::string_view key, StringList& out) {
        // Unlike texts, this replaces the list instead of adding to it, and its errors carry
        // neither line nor key.
        auto* n = t.get(key);
        if (!n) return;
        if (auto* s = n->as_string()) {
            out = {s->get()};
            return;
        }
        auto* arr = n->as_array();
        if (!arr) return hookError("expected a string or an array of strings");
        out.clear();
        for (auto& el : *arr) {
            auto* s = el.as_string();
            if (!s) return hookError("expected a string");
            out.push_back(s->get());
        }
    }

    // Accepts a bare path or a table with `path` and an optional `max_size`. The bare form leaves
    // MaxSize at 0, which means uncapped.
    void cacheEntry(const toml::node& n, Cache& out) {
        if (auto* s = n.as_string()) {
            if (s->get().empty()) return hookError("cache path is empty");
            out.Path = s->get();
            return;
        }
        auto* t = n.as_table();
        if (!t) return hookError("cache entry must be a string or a table");
        auto* path = t->get("path");
        if (!path || !path->as_string() || path->as_string()->get().empty()) {
            return hookError("cache entry has no path");
        }
        out.Path = path->as_string()->get();
        auto* size = t->get("max_size");
        if (!size) return;
        auto* text = size->as_string();
        if (!text) return hookError("cache max_size must be a string");
        int64_t bytes = parseMemoryBytes(text->get());
        // Zero is refused along with unreadable text, because a stored 0 would mean no cap at all.
        // "0.5" fails too: it is rounded down to 0 bytes.
        if (bytes <= 0)
            return hookError(fmt::format("cannot read cache max_size {}", Quote(text->get())));
        out.MaxSize = bytes;
    }

    // A boolean sets All and an array fills Patterns, so a decoded file never has both. `push =
    // false` and an empty array both leave nothing for shouldTriggerPush to match.
    void pushSpec(const toml::node& n, PushSpec& out) {
        if (auto* b = n.as_boolean()) {
            out.All = b->get();
            return;
        }
        auto* arr = n.as_array();
        if (!arr) return hookError("on.push must be a boolean or an array of strings");
        for (auto& el : *arr) {
            auto* s = el.as_string();
            if (!s) return hookError("push patterns must be strings");
            out.Patterns.push_back(s->get());
        }
    }

    void buildImage(const toml::table& t, BuildImage& b) {
        text(t, "context", b.Context, "build_image.context");
        text(t, "file", b.File, "build_image.file");
        text(t, "target", b.Target, "build_image.target");
        if (auto* args = table(t, "args", "build_image.args")) {
            for (auto&& [k, v] : *args) {
                // Argument values are not converted: `VERSION = 3` is a type error and must be
                // written `"3"`.
                auto* s = v.as_string();
                if (!s) return typeError(v, "build_image.args", "a table of strings");
                b.Args[std::string(k.str())] = s->get();
            }
        }
        texts(t, "secrets", b.Secrets, "build_image.secrets");
        text(t, "image", b.Image, "build_image.image");
        texts(t, "tags", b.Tags, "build_image.tags");
    }

    void step(const toml::table& t, Step& s) {
        text(t, "name", s.Name, "steps.name");
        text(t, "run_sh", s.RunSh, "steps.run_sh");
        text(t, "run_if", s.RunIf, "steps.run_if");
        boolean(t, "always", s.Always, "steps.always");
        boolean(t, "warn_on_fail", s.WarnOnFail, "steps.warn_on_fail");
        boolean(t, "clear", s.Clear, "steps.clear");
        integer(t, "timeout", s.Timeout, "steps.timeout");
        if (auto* b = table(t, "build_image", "steps.build_image")) {
            // The optional is filled before its keys are read, so even an empty `build_image`
            // table marks the step as an image build, and ValidateCiConfig will check it.
            s.BuildImage.emplace();
            buildImage(*b, *s.BuildImage);
        }
        stringList(t, "publish_file", s.PublishFile);
        stringList(t, "publish_tar", s.PublishTar);
        stringList(t, "publish_gzip", s.PublishGzip);
        stringList(t, "publish_zip", s.PublishZip);
        stringList(t, "publish_zstd", s.PublishZstd);
    }

    // Reads the keys in a fixed order and ignores those it does not look up, so a misspelt key
    // gives no error here.
    void root(const toml::table& t, Config& c) {
        text(t, "image", c.Image, "image");
        text(t, "work_dir", c.WorkDir, "work_dir");
        text(t, "clone_project_to", c.CloneProjectTo, "clone_project_to");
        texts(t, "shell", c.Shell, "shell");
        text(t, "shell_setup", c.ShellSetup, "shell_setup");
        integer(t, "timeout", c.Timeout, "timeout");
        number(t, "cpu_limit", c.CPULimit, "cpu_limit");
        text(t, "memory_limit", c.MemoryLimit, "memory_limit");
        if (auto* n = t.get("cache")) {
            auto* arr = n->as_array();
            if (!arr) return typeError(*n, "cache", "an array");
            for (auto& el : *arr) {
                // The entry is added first and decoded in place, so a failed one stays behind half
                // filled until the Config is dropped.
                cacheEntry(el, c.Cache.emplace_back());
                if (err) return;
            }
        }
        tables(t, "copy", "copy", [&](const toml::table& sub) {
            // The reference stays valid because nothing else is added to the vector while this
            // table is being decoded.
            auto& cp = c.Copy.emplace_back();
            text(sub, "image", cp.Image, "copy.image");
            text(sub, "from", cp.From, "copy.from");
            text(sub, "to", cp.To, "copy.to");
        });
        if (auto* on = table(t, "on", "on")) {
            if (auto* push = on->get("push")) pushSpec(*push, c.On.Push);
            boolean(*on, "tag", c.On.Tag, "on.tag");
            boolean(*on, "manual", c.On.Manual, "on.manual");
        }
        if (auto* vars = table(t, "variables", "variables")) {
            for (auto&& [k, v] : *vars) {
                auto* def = v.as_table();
                if (!def) return typeError(v, "variables", "a table of tables");
                // Creates the variable even when its table is empty, leaving its default and
                // description as empty texts.
                auto& d = c.Variables[std::string(k.str())];
                text(*def, "default", d.Default, "variables.default");
                text(*def, "description", d.Description, "variables.description");
            }
        }
        tables(t, "steps", "steps",
               [&](const toml::table& sub) { step(sub, c.Steps.emplace_back()); });
    }
};

// toml++ keeps a table's keys sorted by name; the file's order comes from where each key
// was written.
std::vector<std::string> keysInFileOrder(const toml::table& t) {
    std::vector<std::tuple<uint32_t, uint32_t, std::string>> keys;
    for (auto&& [k, v] : t) {
        keys.emplace_back(k.source().begin.line, k.source().begin.column, std::string(k.str()));
    }
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> out;
    for (auto& k : keys) out.push_back(std::move(std::get<2>(k)));
    return out;
}

// True when the paths are equal or either lies inside the other. The added slash keeps siblings
// apart: `/src-cache` does not overlap `/src`, but `/src/cache` does.
bool overlaps(const std::string& cache, const std::string& clone) {
    auto p = CleanPath(cache);
    auto c = CleanPath(clone);
    return p == c || HasPrefix(p, c + "/") || HasPrefix(c, p + "/");
}

}  // namespace

Result<Config> ParseCiConfig(std::string_view text) {
    auto parsed = toml::parse(text);
    if (!parsed) {
        const auto& e = parsed.error();
        return Fail("toml: line {}: {}", e.source().begin.line, e.description());
    }
    const toml::table& root = parsed.table();
    Config cfg;
    Decoder d;
    d.root(root, cfg);
    // Decoding errors are reported before the structural checks. Otherwise an `image` of the wrong
    // type, left empty by the decoder, would be reported as missing.
    if (d.err) return Fail(d.err);

    // An absent key and an empty text look the same by now, so both count as missing.
    if (cfg.Image.empty()) return Fail("image is missing");
    if (cfg.Steps.empty()) return Fail("no [[steps]] defined");
    for (const auto& s : cfg.Steps) {
        if (s.Name.empty()) return Fail("a step has no name");
    }
    for (const auto& c : cfg.Copy) {
        if (c.Image.empty() || c.From.empty() || c.To.empty()) {
            return Fail("a [[copy]] entry needs image, from and to");
        }
    }
    // Variables is a std::map sorted by name, so the written order has to be taken from the parsed
    // tree while it still exists. Without a `variables` table the order stays empty.
    if (auto* vars = root.get_as<toml::table>("variables"))
        cfg.VariableOrder = keysInFileOrder(*vars);
    return cfg;
}

// Checks run in a fixed order and stop at the first problem, so a file with several faults shows
// them one at a time.
std::string ValidateCiConfig(const Config& cfg) {
    for (const auto& c : cfg.Copy) {
        auto from = BasePath(c.From);
        // Copying `/usr/bin/tool` to `/opt/tool` is refused because the file would land at
        // `/opt/tool/tool`; `to` should be `/opt`.
        if (BasePath(c.To) == from) {
            return fmt::format(
                "[[copy]] \"to\" is a directory, so {} lands at {}. Drop the last path segment "
                "from \"to\".",
                c.From, JoinPath({c.To, from}));
        }
    }
    // An empty limit means none was set. A limit of "0" is rejected like unreadable text, since
    // parseMemoryBytes gives 0 for both.
    if (!cfg.MemoryLimit.empty() && parseMemoryBytes(cfg.MemoryLimit) <= 0) {
        return fmt::format(
            "memory_limit {} is not a size. Use a number with an optional K, M or G suffix.",
            Quote(cfg.MemoryLimit));
    }
    for (const auto& s : cfg.Steps) {
        if (!s.BuildImage) continue;
        // The returned text is a fragment without a subject; it is completed here with the step's
        // name and the key.
        if (auto msg = validateBuildImage(cfg, *s.BuildImage); !msg.empty()) {
            return fmt::format("step {}: build_image {}", Quote(s.Name), msg);
        }
    }
    if (!cfg.CloneProjectTo.empty()) {
        if (!HasPrefix(cfg.CloneProjectTo, "/")) {
            return fmt::format("clone_project_to ({}) must be an absolute path.",
                               Quote(cfg.CloneProjectTo));
        }
        // The overlap matters only when a clone directory is set, so without one the cache paths
        // are not compared.
        for (const auto& c : cfg.Cache) {
            if (!overlaps(c.Path, cfg.CloneProjectTo)) continue;
            return fmt::format(
                "cache path {} overlaps clone_project_to ({}). The checkout is extracted over "
                "that directory and a `clear` step deletes it. Move the cache outside the clone "
                "directory.",
                Quote(c.Path), Quote(cfg.CloneProjectTo));
        }
    }
    return "";
}

std::string validateBuildImage(const Config& cfg, const BuildImage& b) {
    // A build needs a directory to work from: either its own context or the project's checkout.
    if (b.Context.empty() && cfg.CloneProjectTo.empty()) {
        return "needs context when clone_project_to is not set";
    }
    if (!b.Context.empty() && !HasPrefix(b.Context, "/")) {
        return fmt::format("context {} must be an absolute path", Quote(b.Context));
    }
    if (!b.File.empty()) {
        // Cleaning first exposes a path that climbs out later on: `a/../../b` becomes `../b` and
        // is refused, while `a/../b` becomes `b` and passes. Testing for `../` with its slash lets
        // a name such as `..config` through.
        auto clean = CleanPath(b.File);
        if (HasPrefix(b.File, "/") || clean == ".." || HasPrefix(clean, "../")) {
            return fmt::format("file {} must be a relative path inside the context", Quote(b.File));
        }
    }
    if (!b.Target.empty() && !RE2::FullMatch(b.Target, stageNamePattern)) {
        return fmt::format("target {} is not a stage name", Quote(b.Target));
    }
    // Names are checked but values are not, and the message quotes only the name.
    for (const auto& [name, value] : b.Args) {
        if (!RE2::FullMatch(name, varNamePattern)) {
            return fmt::format("arg {} is not a valid name", Quote(name));
        }
    }
    for (const auto& name : b.Secrets) {
        if (!RE2::FullMatch(name, varNamePattern)) {
            return fmt::format("secret {} is not a valid name", Quote(name));
        }
    }
    if (!b.Image.empty() && !util::ValidImagePath(b.Image)) {
        return fmt::format("image {} must be lowercase path segments", Quote(b.Image));
    }
    return "";
}

// Worked example: "1.5 M" splits into "1.5" and "M", and 1.5 times 1048576 gives 1572864. Since 0
// also stands for failure, callers that need a real size test for a result above 0.
int64_t parseMemoryBytes(std::string_view text) {
    std::string number, unit;
    if (!RE2::FullMatch(text, sizePattern, &number, &unit)) return 0;
    double value = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole number must be consumed and must fit a double; a digit string too long for one
    // ends here as 0.
    if (ec != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
        return 0;
    }
    switch (unit.empty() ? ' ' : unit[0]) {
        case 'k':
        case 'K':
            value *= 1024;
            break;
        case 'm':
        case 'M':
            value *= 1048576;
            break;
        case 'g':
        case 'G':
            value *= 1073741824;
            break;
        default:
            break;
    }
    // Drops fractions of a byte: "1.3k" is 1331.2 and becomes 1331.
    value = std::floor(value);
    // The bound is 2 to the power 63, one above the largest int64_t; casting a double that large
    // would be undefined. "8589934592g" reaches it exactly and gives 0. An infinite product is
    // turned away here as well.
    if (!(value < 9223372036854775808.0)) return 0;
    return static_cast<int64_t>(value);
}

std::string formatBytes(int64_t n) {
    static constexpr const char* units[] = {"B", "K", "M", "G", "T"};
    double x = static_cast<double>(n);
    size_t unit = 0;
    // Stops at T, so larger values just grow in front of it. The unit is chosen before rounding,
    // so 1048575 prints as 1024.0K and not 1.0M.
    while (x >= 1024 && unit < 4) {
        x /= 1024;
        ++unit;
    }
    if (unit == 0) return fmt::format("{}B", x);
    return fmt::format("{:.1f}{}", x, units[unit]);
}

bool shouldTriggerPush(const Config& cfg, std::string_view branch) {
    if (cfg.On.Push.All) return true;
    for (const auto& p : cfg.On.Push.Patterns) {
        // A lone `*` accepts every branch without asking matchGlob. With no patterns the loop does
        // nothing and the push starts no run.
        if (p == "*" || matchGlob(p, branch)) return true;
    }
    return false;
}

std::map<std::string, std::string> VariableOverrides(
    const Config& cfg, const std::map<std::string, std::vector<std::string>>& form) {
    std::map<std::string, std::string> out;
    // Walks the declared variables rather than the form, so form fields for undeclared names are
    // ignored.
    for (const auto& [name, def] : cfg.Variables) {
        auto it = form.find("var_" + name);
        if (it == form.end()) continue;
        // A field sent more than once counts with its first value. An emptied field is still an
        // override when the default is not empty.
        std::string value = it->second.empty() ? "" : it->second.front();
        if (value != def.Default) out[name] = value;
    }
    return out;
}

}  // namespace vq::ci
