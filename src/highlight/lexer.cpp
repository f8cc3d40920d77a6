// Tokenising on KSyntaxHighlighting. Its Repository and the definitions it loads lazily are not
// made for sharing between threads, and one costs tens of milliseconds and megabytes to build,
// so a small pool lends each call a repository of its own.
#include <KSyntaxHighlighting/AbstractHighlighter>
#include <KSyntaxHighlighting/Definition>
#include <KSyntaxHighlighting/Format>
#include <KSyntaxHighlighting/Repository>
#include <KSyntaxHighlighting/State>
#include <KSyntaxHighlighting/Theme>
#include <QString>
#include <QStringView>
#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/admission.hpp"
#include "base/text.hpp"
#include "base/thread.hpp"
#include "highlight/highlight.hpp"

namespace vq::highlight {

namespace {

namespace ksh = KSyntaxHighlighting;
using Style = ksh::Theme::TextStyle;

// Every text style of the library, mapped once to the token type whose class it gets.
const std::array<TokenType, 31> styleTypes = [] {
    std::array<TokenType, 31> types{};
    auto set = [&](Style style, TokenType type) { types[static_cast<size_t>(style)] = type; };
    set(Style::Normal, TokenType::Text);
    set(Style::Keyword, TokenType::Keyword);
    set(Style::Function, TokenType::NameFunction);
    set(Style::Variable, TokenType::NameVariable);
    set(Style::ControlFlow, TokenType::Keyword);
    set(Style::Operator, TokenType::Operator);
    set(Style::BuiltIn, TokenType::NameBuiltin);
    set(Style::Extension, TokenType::NameBuiltin);
    set(Style::Preprocessor, TokenType::CommentPreproc);
    set(Style::Attribute, TokenType::NameAttribute);
    set(Style::Char, TokenType::LiteralStringChar);
    set(Style::SpecialChar, TokenType::LiteralStringEscape);
    set(Style::String, TokenType::LiteralString);
    set(Style::VerbatimString, TokenType::LiteralStringOther);
    set(Style::SpecialString, TokenType::LiteralStringRegex);
    set(Style::Import, TokenType::KeywordNamespace);
    set(Style::DataType, TokenType::KeywordType);
    set(Style::DecVal, TokenType::LiteralNumberInteger);
    set(Style::BaseN, TokenType::LiteralNumberHex);
    set(Style::Float, TokenType::LiteralNumberFloat);
    set(Style::Constant, TokenType::NameConstant);
    set(Style::Comment, TokenType::Comment);
    set(Style::Documentation, TokenType::CommentMultiline);
    set(Style::Annotation, TokenType::NameDecorator);
    set(Style::CommentVar, TokenType::CommentSpecial);
    set(Style::RegionMarker, TokenType::CommentSpecial);
    set(Style::Information, TokenType::CommentSpecial);
    set(Style::Warning, TokenType::CommentSpecial);
    set(Style::Alert, TokenType::CommentSpecial);
    set(Style::Others, TokenType::Other);
    set(Style::Error, TokenType::Error);
    return types;
}();

// Names the library does not know that fences and callers commonly use, each mapped to a
// definition's exact name. Extensions ("py", "rs", "yml") and file names ("Dockerfile") are
// found without this table.
const std::map<std::string, std::string, std::less<>> languageAliases = {
    {"console", "Bash"},   {"golang", "Go"},  {"make", "Makefile"},      {"py3", "Python"},
    {"python3", "Python"}, {"shell", "Bash"}, {"shell-session", "Bash"},
};

// tokenClass of every type, computed once: it is asked for every token.
const std::string& classOf(TokenType type) {
    constexpr size_t count = static_cast<size_t>(TokenType::TextPunctuation) + 1;
    static const auto* classes = [] {
        auto* all = new std::array<std::string, count>;
        for (size_t i = 0; i < count; ++i) (*all)[i] = tokenClass(static_cast<TokenType>(i));
        return all;
    }();
    return (*classes)[static_cast<size_t>(type)];
}

class RepositoryPool {
public:
    // A repository lent to one caller; it goes back to the pool when the lease ends. Empty
    // when the caller's context ended before one was free.
    class Lease {
    public:
        Lease(RepositoryPool& pool, Admission::Holding slot, std::unique_ptr<ksh::Repository> repo)
            : pool_(pool), slot_(std::move(slot)), repo_(std::move(repo)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() {
            if (repo_) pool_.give(std::move(repo_));
        }
        explicit operator bool() const { return repo_ != nullptr; }
        ksh::Repository& operator*() const { return *repo_; }

    private:
        RepositoryPool& pool_;
        Admission::Holding slot_;
        std::unique_ptr<ksh::Repository> repo_;
    };

    // Charged to the context's client: a few clients' long highlights leave the others a
    // repository.
    Lease Take(const Context& ctx = Context::Background()) {
        auto slot = slots_.Enter(ctx);
        if (!slot) return Lease(*this, {}, nullptr);
        std::unique_lock lock(mu_);
        if (!idle_.empty()) {
            auto repo = std::move(idle_.back());
            idle_.pop_back();
            return Lease(*this, std::move(*slot), std::move(repo));
        }
        lock.unlock();
        // At most as many are built as there are slots.
        return Lease(*this, std::move(*slot), std::make_unique<ksh::Repository>());
    }

private:
    void give(std::unique_ptr<ksh::Repository> repo) {
        std::lock_guard lock(mu_);
        idle_.push_back(std::move(repo));
    }

    std::mutex mu_;
    std::vector<std::unique_ptr<ksh::Repository>> idle_;
    Admission slots_{SlotRule(UsableCores())};
};

RepositoryPool& pool() {
    static auto* shared = new RepositoryPool;
    return *shared;
}

QString qstring(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<int>(text.size()));
}

std::string utf8(QStringView text) {
    QByteArray bytes = text.toUtf8();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Lower-cased definition names to the names themselves, built once from a first repository.
const std::unordered_map<std::string, std::string>& namesByLowerCase(ksh::Repository& repo) {
    static const auto* names = [&repo] {
        auto* byLower = new std::unordered_map<std::string, std::string>;
        for (const auto& def : repo.definitions()) {
            std::string name = utf8(def.name());
            byLower->emplace(ToLowerASCII(name), name);
        }
        return byLower;
    }();
    return *names;
}

ksh::Definition searchDefinition(ksh::Repository& repo, std::string_view name) {
    auto exact = repo.definitionForName(qstring(name));
    if (exact.isValid()) return exact;
    const auto& names = namesByLowerCase(repo);
    if (auto it = names.find(ToLowerASCII(name)); it != names.end()) {
        return repo.definitionForName(qstring(it->second));
    }
    if (auto it = languageAliases.find(ToLowerASCII(name)); it != languageAliases.end()) {
        auto aliased = repo.definitionForName(qstring(it->second));
        if (aliased.isValid()) return aliased;
    }
    // A name without a slash may be an extension ("rs") or a whole file name ("Dockerfile").
    if (name.find('/') != std::string_view::npos) return {};
    auto byExtension = repo.definitionForFileName(qstring("file." + std::string(name)));
    if (byExtension.isValid()) return byExtension;
    return repo.definitionForFileName(qstring(name));
}

// The definition a name resolves to, remembered by name: a name that is none of the above is
// matched against every definition's file patterns, which a page of fences would pay per block.
ksh::Definition findDefinition(ksh::Repository& repo, std::string_view name) {
    static std::mutex mu;
    static auto* resolved = new std::unordered_map<std::string, std::string>;  // "" for none
    constexpr size_t maxNames = 4096;
    {
        std::lock_guard guard(mu);
        if (auto it = resolved->find(std::string(name)); it != resolved->end()) {
            if (it->second.empty()) return {};
            return repo.definitionForName(qstring(it->second));
        }
    }
    auto def = searchDefinition(repo, name);
    std::lock_guard guard(mu);
    // Names come from documents, so the memory stays bounded by starting over.
    if (resolved->size() >= maxNames) resolved->clear();
    resolved->emplace(name, def.isValid() ? utf8(def.name()) : std::string());
    return def;
}

// Collects the formats the library reports for one line, then writes the line's tokens with
// adjacent tokens of one type merged.
class LineHighlighter : public ksh::AbstractHighlighter {
public:
    void Line(QStringView text, const EscapeFunc& escape, std::string& out) {
        types_.assign(static_cast<size_t>(text.size()), TokenType::Text);
        state_ = highlightLine(text, state_);
        size_t start = 0;
        for (size_t i = 1; i <= types_.size(); ++i) {
            if (i < types_.size() && types_[i] == types_[start]) continue;
            writeToken(text.mid(static_cast<qsizetype>(start), static_cast<qsizetype>(i - start)),
                       types_[start], escape, out);
            start = i;
        }
    }

protected:
    void applyFormat(int offset, int length, const ksh::Format& format) override {
        if (offset < 0 || length <= 0) return;
        auto style = static_cast<size_t>(format.textStyle());
        TokenType type = style < styleTypes.size() ? styleTypes[style] : TokenType::Text;
        size_t end = std::min(types_.size(), static_cast<size_t>(offset) + length);
        for (size_t i = static_cast<size_t>(offset); i < end; ++i) types_[i] = type;
    }

private:
    static void writeToken(QStringView text, TokenType type, const EscapeFunc& escape,
                           std::string& out) {
        if (text.isEmpty()) return;
        const std::string& cls = classOf(type);
        if (cls.empty()) {
            escape(out, utf8(text));
            return;
        }
        out += "<span class=\"";
        out += cls;
        out += "\">";
        escape(out, utf8(text));
        out += "</span>";
    }

    std::vector<TokenType> types_;
    ksh::State state_;
};

}  // namespace

TokenType tokenTypeOfStyle(int style) {
    if (style < 0 || static_cast<size_t>(style) >= styleTypes.size()) return TokenType::Text;
    return styleTypes[static_cast<size_t>(style)];
}

std::string DetectLang(std::string_view path) {
    auto slash = path.rfind('/');
    std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (base.empty()) return "";
    auto repo = pool().Take();
    auto def = (*repo).definitionForFileName(qstring(base));
    return def.isValid() ? utf8(def.name()) : "";
}

std::string ResolveLang(std::string_view name) {
    if (name.empty()) return "";
    auto repo = pool().Take();
    auto def = findDefinition(*repo, name);
    return def.isValid() ? utf8(def.name()) : "";
}

std::optional<std::vector<html::TrustedHTML>> highlightLines(std::string_view text,
                                                             std::string_view lang,
                                                             const EscapeFunc& escape,
                                                             Budget& budget) {
    if (lang.empty() || budget.Spent()) return std::nullopt;
    auto repo = pool().Take(budget.Ctx());
    if (!repo) return std::nullopt;
    auto def = findDefinition(*repo, lang);
    if (!def.isValid()) return std::nullopt;

    LineHighlighter highlighter;
    highlighter.setDefinition(def);
    std::vector<html::TrustedHTML> lines;
    size_t pos = 0;
    while (pos < text.size() && !budget.Spent()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        std::string html;
        if (line.size() > maxHighlightedLine) {
            escape(html, line);
        } else {
            highlighter.Line(qstring(line), escape, html);
        }
        lines.emplace_back(std::move(html));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
            text[end + 1] == '\n') {
            ++end;
        }
        pos = end + 1;
    }
    return lines;
}

}  // namespace vq::highlight
