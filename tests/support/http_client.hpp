// A curl-driven HTTP client that keeps its cookies between requests, as a browser does, for
// end-to-end tests of sign-in flows.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.hpp"

namespace vq::testing {

// One answer: the status, the headers (names in lower case) and the body.
struct Answer {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;

    // The first value of the header, "" when absent.
    std::string Header(const std::string& name) const;
    std::vector<std::string> Headers(const std::string& name) const;
    // The Location header with its notice's MAC taken off (WithoutMAC), for comparing with a
    // plain target; follow Header("location") itself.
    std::string Target() const;
    bool Has(const std::string& name) const { return headers.count(name) > 0; }
};

// What a form post answered, for comparing in one line: "success: TEXT" or "error: TEXT" for a
// redirect carrying that notice (" [no MAC]" after a notice without its MAC), the location for
// one carrying none, "STATUS form: HTML" for a form shown again with the HTML of its error
// paragraph, and "STATUS BODY" for any other answer.
std::string Notice(const Answer& answer);

// Reads the output of "curl -i": status line, headers, blank line, body.
Answer ParseCurlAnswer(const std::string& output);
// One request made by curl with the given arguments, without cookies; a failing curl fails
// the test.
Answer Fetch(const std::vector<std::string>& args);

// Expects a plain-text answer with the status whose body is the one line `line`; `what` names
// the case in a failure.
void ExpectPlainLine(const Answer& a, int status, const std::string& line, const std::string& what);

// Form fields in the order they are sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

// Percent-encodes every byte but letters, digits and "-_.~".
std::string FormEscape(std::string_view text);
std::string EncodeForm(const FormFields& fields);

class CookieClient {
public:
    // `base` is the scheme, host and port that paths are appended to.
    explicit CookieClient(std::string base);

    Answer Get(const std::string& path, const std::vector<std::string>& args = {});
    // A URL-encoded form post.
    Answer Post(const std::string& path, const FormFields& fields,
                const std::vector<std::string>& args = {});
    // A post of an already encoded body, sent as it stands.
    Answer PostRaw(const std::string& path, const std::string& body,
                   const std::vector<std::string>& args = {});

    // URL-encoded form posts sent one after another by one curl process over one connection,
    // with the jar's cookies; their statuses in order. Many requests take well under a second
    // this way even on a loaded machine, so they fall into one rate-limit window.
    std::vector<int> PostEach(const std::vector<std::pair<std::string, FormFields>>& posts);

    // The value of the cookie in the jar, nullopt when there is none.
    std::optional<std::string> Cookie(const std::string& name) const;

private:
    Answer request(std::vector<std::string> args);

    TempDir dir_;
    std::string base_;
    std::string jar_;
};

}  // namespace vq::testing
