/*
 * Keeps the token type tree as one flat table, in which each row names its parent, and answers
 * lookups on it by scanning. Info turns a type into its row, and Category, SubCategory and
 * tokenClass climb from there through the parent field until they have their answer. The tree is
 * at most three levels deep, as in Literal, LiteralString, LiteralStringAffix. Everything here is
 * constant data, so calls need no order and no lock.
 */
#include "highlight/token_types.hpp"

#include <array>

namespace vq::highlight {

namespace {

using T = TokenType;

// Kept out of the table so that TokenTypes does not list it. With neither short name nor parent,
// it also serves as the row for values the table lacks: a climb that reaches it stops there.
const TokenTypeInfo backgroundInfo{T::Background, "Background", std::nullopt, std::nullopt};

// Ordered as the class table lists the types; the code theme writes its rules in this order.
const std::array<TokenTypeInfo, 89> tokenTypes = {{
    {T::Other, "Other", "x", std::nullopt},
    {T::Error, "Error", "err", std::nullopt},
    {T::Keyword, "Keyword", "k", std::nullopt},
    {T::KeywordConstant, "KeywordConstant", "kc", T::Keyword},
    {T::KeywordDeclaration, "KeywordDeclaration", "kd", T::Keyword},
    {T::KeywordNamespace, "KeywordNamespace", "kn", T::Keyword},
    {T::KeywordPseudo, "KeywordPseudo", "kp", T::Keyword},
    {T::KeywordReserved, "KeywordReserved", "kr", T::Keyword},
    {T::KeywordType, "KeywordType", "kt", T::Keyword},
    {T::Name, "Name", "n", std::nullopt},
    {T::NameAttribute, "NameAttribute", "na", T::Name},
    {T::NameClass, "NameClass", "nc", T::Name},
    {T::NameConstant, "NameConstant", "no", T::Name},
    {T::NameDecorator, "NameDecorator", "nd", T::Name},
    {T::NameEntity, "NameEntity", "ni", T::Name},
    {T::NameException, "NameException", "ne", T::Name},
    {T::NameLabel, "NameLabel", "nl", T::Name},
    {T::NameNamespace, "NameNamespace", "nn", T::Name},
    {T::NameOther, "NameOther", "nx", T::Name},
    {T::NameProperty, "NameProperty", "py", T::Name},
    {T::NameTag, "NameTag", "nt", T::Name},
    {T::NameKeyword, "NameKeyword", std::nullopt, T::Name},
    {T::NameOperator, "NameOperator", std::nullopt, T::Name},
    {T::NamePseudo, "NamePseudo", std::nullopt, T::Name},
    {T::NameBuiltin, "NameBuiltin", "nb", T::Name},
    {T::NameBuiltinPseudo, "NameBuiltinPseudo", "bp", T::NameBuiltin},
    {T::NameVariable, "NameVariable", "nv", T::Name},
    {T::NameVariableClass, "NameVariableClass", "vc", T::NameVariable},
    {T::NameVariableGlobal, "NameVariableGlobal", "vg", T::NameVariable},
    {T::NameVariableInstance, "NameVariableInstance", "vi", T::NameVariable},
    {T::NameVariableMagic, "NameVariableMagic", "vm", T::NameVariable},
    {T::NameVariableAnonymous, "NameVariableAnonymous", std::nullopt, T::NameVariable},
    {T::NameFunction, "NameFunction", "nf", T::Name},
    {T::NameFunctionMagic, "NameFunctionMagic", "fm", T::NameFunction},
    {T::Literal, "Literal", "l", std::nullopt},
    {T::LiteralDate, "LiteralDate", "ld", T::Literal},
    {T::LiteralOther, "LiteralOther", std::nullopt, T::Literal},
    {T::LiteralString, "LiteralString", "s", T::Literal},
    {T::LiteralStringAffix, "LiteralStringAffix", "sa", T::LiteralString},
    {T::LiteralStringBacktick, "LiteralStringBacktick", "sb", T::LiteralString},
    {T::LiteralStringChar, "LiteralStringChar", "sc", T::LiteralString},
    {T::LiteralStringDelimiter, "LiteralStringDelimiter", "dl", T::LiteralString},
    {T::LiteralStringDoc, "LiteralStringDoc", "sd", T::LiteralString},
    {T::LiteralStringDouble, "LiteralStringDouble", "s2", T::LiteralString},
    {T::LiteralStringEscape, "LiteralStringEscape", "se", T::LiteralString},
    {T::LiteralStringHeredoc, "LiteralStringHeredoc", "sh", T::LiteralString},
    {T::LiteralStringInterpol, "LiteralStringInterpol", "si", T::LiteralString},
    {T::LiteralStringOther, "LiteralStringOther", "sx", T::LiteralString},
    {T::LiteralStringRegex, "LiteralStringRegex", "sr", T::LiteralString},
    {T::LiteralStringSingle, "LiteralStringSingle", "s1", T::LiteralString},
    {T::LiteralStringSymbol, "LiteralStringSymbol", "ss", T::LiteralString},
    {T::LiteralStringAtom, "LiteralStringAtom", std::nullopt, T::LiteralString},
    {T::LiteralStringBoolean, "LiteralStringBoolean", std::nullopt, T::LiteralString},
    {T::LiteralStringName, "LiteralStringName", std::nullopt, T::LiteralString},
    {T::LiteralNumber, "LiteralNumber", "m", T::Literal},
    {T::LiteralNumberBin, "LiteralNumberBin", "mb", T::LiteralNumber},
    {T::LiteralNumberFloat, "LiteralNumberFloat", "mf", T::LiteralNumber},
    {T::LiteralNumberHex, "LiteralNumberHex", "mh", T::LiteralNumber},
    {T::LiteralNumberInteger, "LiteralNumberInteger", "mi", T::LiteralNumber},
    {T::LiteralNumberIntegerLong, "LiteralNumberIntegerLong", "il", T::LiteralNumber},
    {T::LiteralNumberOct, "LiteralNumberOct", "mo", T::LiteralNumber},
    {T::LiteralNumberByte, "LiteralNumberByte", std::nullopt, T::LiteralNumber},
    {T::Operator, "Operator", "o", std::nullopt},
    {T::OperatorWord, "OperatorWord", "ow", T::Operator},
    {T::OperatorReserved, "OperatorReserved", "or", T::Operator},
    {T::Punctuation, "Punctuation", "p", std::nullopt},
    {T::Comment, "Comment", "c", std::nullopt},
    {T::CommentHashbang, "CommentHashbang", "ch", T::Comment},
    {T::CommentMultiline, "CommentMultiline", "cm", T::Comment},
    {T::CommentSingle, "CommentSingle", "c1", T::Comment},
    {T::CommentSpecial, "CommentSpecial", "cs", T::Comment},
    {T::CommentPreproc, "CommentPreproc", "cp", T::Comment},
    {T::CommentPreprocFile, "CommentPreprocFile", "cpf", T::CommentPreproc},
    {T::Generic, "Generic", "g", std::nullopt},
    {T::GenericDeleted, "GenericDeleted", "gd", T::Generic},
    {T::GenericEmph, "GenericEmph", "ge", T::Generic},
    {T::GenericError, "GenericError", "gr", T::Generic},
    {T::GenericHeading, "GenericHeading", "gh", T::Generic},
    {T::GenericInserted, "GenericInserted", "gi", T::Generic},
    {T::GenericOutput, "GenericOutput", "go", T::Generic},
    {T::GenericPrompt, "GenericPrompt", "gp", T::Generic},
    {T::GenericStrong, "GenericStrong", "gs", T::Generic},
    {T::GenericSubheading, "GenericSubheading", "gu", T::Generic},
    {T::GenericTraceback, "GenericTraceback", "gt", T::Generic},
    {T::GenericUnderline, "GenericUnderline", "gl", T::Generic},
    {T::Text, "Text", "", std::nullopt},
    {T::TextWhitespace, "TextWhitespace", "w", T::Text},
    {T::TextSymbol, "TextSymbol", std::nullopt, T::Text},
    {T::TextPunctuation, "TextPunctuation", std::nullopt, T::Text},
}};

}  // namespace

// The span views the static table, so it stays valid after the call and callers need not copy the
// rows.
std::span<const TokenTypeInfo> TokenTypes() {
    return tokenTypes;
}

// Compares the type field rather than indexing by the enum's value, so the rows may stand in
// another order than the enumerators. The reference is to static data and outlives the call.
const TokenTypeInfo& Info(TokenType type) {
    for (const TokenTypeInfo& info : tokenTypes) {
        if (info.type == type) return info;
    }
    // Reached for Background and for a number cast to TokenType that has no row, so callers get a
    // usable row in either case.
    return backgroundInfo;
}

// The match is exact and case-sensitive, on the full name only: "KeywordType" is found, while
// "keywordtype" and the short name "kt" give none.
std::optional<TokenType> TokenTypeByName(std::string_view name) {
    // Background has no row in the table, so the loop below would miss it.
    if (name == backgroundInfo.name) return T::Background;
    for (const TokenTypeInfo& info : tokenTypes) {
        if (info.name == name) return info.type;
    }
    return std::nullopt;
}

// Climbs until a row has no parent: LiteralNumberHex goes to LiteralNumber, then to Literal. The
// loop ends only because no chain of parents in the table leads back to itself. Background comes
// back unchanged.
TokenType Category(TokenType type) {
    while (auto parent = Info(type).parent) type = *parent;
    return type;
}

std::optional<TokenType> SubCategory(TokenType type) {
    const TokenTypeInfo& info = Info(type);
    if (!info.parent) return std::nullopt;
    // The parent is a category, so the type itself is on the second level: KeywordType, under
    // Keyword, returns KeywordType.
    if (!Info(*info.parent).parent) return type;
    // A third-level type gives its parent, as LiteralNumberHex gives LiteralNumber. This relies on
    // the table's depth: a row on a fourth level would get a third-level type here.
    return info.parent;
}

// Each step up scans the table again, which is why the lexer's classOf keeps the results instead
// of calling this for every token.
std::string tokenClass(TokenType type) {
    for (std::optional<TokenType> at = type; at; at = Info(*at).parent) {
        const TokenTypeInfo& info = Info(*at);
        // No short name means the type borrows its ancestor's class: LiteralStringAtom has none,
        // so LiteralString's "s" makes it "ch-s".
        if (!info.shortName) continue;
        // An empty short name differs from a missing one: it ends the climb with no class, where
        // going on would build a bare "ch-". TextSymbol has none, climbs to Text and ends here, so
        // the lexer writes such text without a span.
        if (info.shortName->empty()) return "";
        return "ch-" + std::string(*info.shortName);
    }
    // Reached when the climb runs out of parents without meeting a short name, as for Background.
    return "";
}

}  // namespace vq::highlight
