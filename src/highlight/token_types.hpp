// The tree of token types that highlighted code is made of, and the CSS class each gets.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vq::highlight {

enum class TokenType {
    Background,  // a style's own background entry; never a token
    Other,
    Error,
    Keyword,
    KeywordConstant,
    KeywordDeclaration,
    KeywordNamespace,
    KeywordPseudo,
    KeywordReserved,
    KeywordType,
    Name,
    NameAttribute,
    NameClass,
    NameConstant,
    NameDecorator,
    NameEntity,
    NameException,
    NameLabel,
    NameNamespace,
    NameOther,
    NameProperty,
    NameTag,
    NameKeyword,
    NameOperator,
    NamePseudo,
    NameBuiltin,
    NameBuiltinPseudo,
    NameVariable,
    NameVariableClass,
    NameVariableGlobal,
    NameVariableInstance,
    NameVariableMagic,
    NameVariableAnonymous,
    NameFunction,
    NameFunctionMagic,
    Literal,
    LiteralDate,
    LiteralOther,
    LiteralString,
    LiteralStringAffix,
    LiteralStringBacktick,
    LiteralStringChar,
    LiteralStringDelimiter,
    LiteralStringDoc,
    LiteralStringDouble,
    LiteralStringEscape,
    LiteralStringHeredoc,
    LiteralStringInterpol,
    LiteralStringOther,
    LiteralStringRegex,
    LiteralStringSingle,
    LiteralStringSymbol,
    LiteralStringAtom,
    LiteralStringBoolean,
    LiteralStringName,
    LiteralNumber,
    LiteralNumberBin,
    LiteralNumberFloat,
    LiteralNumberHex,
    LiteralNumberInteger,
    LiteralNumberIntegerLong,
    LiteralNumberOct,
    LiteralNumberByte,
    Operator,
    OperatorWord,
    OperatorReserved,
    Punctuation,
    Comment,
    CommentHashbang,
    CommentMultiline,
    CommentSingle,
    CommentSpecial,
    CommentPreproc,
    CommentPreprocFile,
    Generic,
    GenericDeleted,
    GenericEmph,
    GenericError,
    GenericHeading,
    GenericInserted,
    GenericOutput,
    GenericPrompt,
    GenericStrong,
    GenericSubheading,
    GenericTraceback,
    GenericUnderline,
    Text,
    TextWhitespace,
    TextSymbol,
    TextPunctuation,
};

struct TokenTypeInfo {
    TokenType type;
    std::string_view name;                      // "LiteralStringAffix"
    std::optional<std::string_view> shortName;  // the class table's name; none for the leaves
                                                // it leaves out ("" for the text category)
    std::optional<TokenType> parent;            // sub-category or category; none for categories
};

// Every token type except Background, in the class table's order: other, error, then each
// category followed by its leaves and then each sub-category followed by its leaves.
std::span<const TokenTypeInfo> TokenTypes();
const TokenTypeInfo& Info(TokenType type);
std::optional<TokenType> TokenTypeByName(std::string_view name);

// The category a type belongs to (a category is its own), and the type on the second level
// of its path (the type itself when it stands there; none for a category).
TokenType Category(TokenType type);
std::optional<TokenType> SubCategory(TokenType type);

// "ch-" and the short name of the type or of its nearest named ancestor; empty for the text
// category and for types outside the tree.
std::string tokenClass(TokenType type);

}  // namespace vq::highlight
