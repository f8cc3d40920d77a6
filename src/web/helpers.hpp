// Small operations shared by the handlers of every feature.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "html/html.hpp"
#include "http/handler.hpp"
#include "http/json.hpp"
#include "http/respond.hpp"
#include "http/url.hpp"

namespace re2 {
class RE2;
}

namespace vq::web {

using http::encodeQuery;
using http::parseUploadForm;
using http::queryEscape;
using http::redirectTo;
using http::writeJSON;

// Sends a page: HTML, never stored by caches, with the caller's status. `largestPart` is the
// size of the page's largest piece known ahead (a file's or a diff's HTML), given room at once.
void Render(http::ResponseWriter& w, int status, const html::Content& page, size_t largestPart = 0);

// When the value is longer in bytes than the limit, answers 422 and returns true.
bool tooLong(http::ResponseWriter& w, std::string_view value, int64_t limit);

// The number the text's leading ASCII digits make; none when there are none or it does not
// fit in 64 bits.
std::optional<int64_t> leadingInt(std::string_view text);

// A query component as forms write it: a blank becomes "+", every byte but letters, digits and
// "-._~" becomes %XX.
std::string formEscape(std::string_view text);

// The first value of a query parameter, empty when it is absent.
std::string queryValue(http::Request& r, std::string_view name);
// Every value of a query parameter, in order; empty when it is absent.
std::vector<std::string> queryValues(http::Request& r, std::string_view name);

// The first value of a form field with surrounding Unicode white space removed.
std::string trimmedFormValue(http::Request& r, std::string_view name);

// Every CR LF pair as LF; a lone CR stays. Browsers send a text area's line ends as CR LF.
std::string normalizeLineEnds(std::string_view text);

// A posted text as every form stores it (CheckText). A text the rule refuses is answered, 422
// "Bad Request" when too long and 400 otherwise, and gives none. A field whose own bound counts
// the trimmed text checks that bound itself, on the text this gives.
std::optional<std::string> formText(http::ResponseWriter& w, http::Request& r,
                                    std::string_view name, TextShape shape, int64_t maxBytes);

// The cause of the 5xx answer the request on this thread gives, for the line logServerErrors
// writes once the handler returns; the answer itself keeps its short message.
void noteFailure(const Error& cause);
// A plain-text 500 with `message`, its cause noted.
void serverError(http::ResponseWriter& w, std::string_view message, const Error& cause);
// The plain-text 500 of every failed query.
void databaseError(http::ResponseWriter& w, const Error& cause);
// 503 "The server is busy. Please try again later." for a request the room for bodies or
// pages could not take; the connection closes after it.
void serverBusy(http::ResponseWriter& w);
// Every 5xx answer leaves one log line: method, path, status and the noted cause. The path
// without its query, which may carry a token. A request whose client went away leaves none.
http::Handler logServerErrors(http::Handler next);

// Answers a body the server could not take for a reason of its own: 503 (serverBusy) when the
// room for bodies stayed full, 500 when it could not store an upload; true when it answered.
// Other failures are the client's, for the caller to answer in its route's words.
bool serverBodyFailure(http::ResponseWriter& w, const Error& err);
// Parses a form whose route answers an unreadable body 400 "Bad request", unless the server is
// to blame (serverBodyFailure); false when it answered.
bool formOr400(http::ResponseWriter& w, http::Request& r);

// Parses the form of a post that changes something. A body that cannot be read whole answers
// 413 "Request too large" when it is over a size limit, 503 (serverBusy) when the room for
// bodies stayed full, 400 "Bad request" otherwise, and gives false: the caller then changes
// nothing.
bool readForm(http::ResponseWriter& w, http::Request& r);

// The HTTP status of a git runner failure: 404 for a missing object or unresolved ref, 409 for
// a conflict, 400 for an invalid name or ref, 500 for anything else.
int gitStatusCode(const Error& err);

// A ref or path parameter of the route ("ref", "sha", "*"): decoded once more when the router
// matched the still-escaped path (a ref holding "/" comes as %2F), else as the router gave it.
std::string refParam(const http::Request& r, std::string_view name);

// The rule for a new branch name, in every form that makes one: the forms' pattern and the
// git runner's own rule for a name it stores, so that a name git would refuse is refused as
// the name it is.
bool validRefName(std::string_view name);
// The message for a new branch or tag refused because the other kind already has its name
// (`A tag named "NAME" already exists.`); empty for every other error.
std::string shadowedRefMessage(const Error& err, std::string_view name);

// Whether a database error is a violated uniqueness constraint.
bool isUniqueViolation(const Error& err);

// A label colour: "#" and six hexadecimal digits.
extern const re2::RE2 labelColorPattern;

}  // namespace vq::web
