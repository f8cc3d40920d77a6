/*
 * Drives curl as a child process and turns its output into an Answer. Get, Post and PostRaw end in
 * CookieClient::request, which adds the cookie jar and calls Fetch, and Fetch hands the output to
 * ParseCurlAnswer. PostEach goes to curl directly and keeps only the status codes. The jar is a
 * file in the client's own temporary directory, read by curl and by Cookie.
 */
#include "support/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <sstream>

#include "support/server.hpp"
#include "support/text.hpp"

namespace vq::testing {

std::string Answer::Header(const std::string& name) const {
    // The lookup is exact and ParseCurlAnswer stores names in lower case, so `name` must be in
    // lower case too.
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
}

std::string Answer::Target() const {
    return WithoutMAC(Header("location"));
}

std::string Notice(const Answer& answer) {
    // Only 302 is taken for a redirect; a 303, say, is given as its status and body.
    if (answer.status != 302) {
        const std::string error = Between(answer.body, R"(<p class="form-error">)", "</p>");
        if (!error.empty()) return std::to_string(answer.status) + " form: " + error;
        return std::to_string(answer.status) + " " + answer.body;
    }
    const std::string location = answer.Target();
    for (const std::string key : {"success", "error"}) {
        // The notice must be the first query parameter, and its text runs to the end of the
        // location. In "/x?error=Bad" the match is at 2, and 2 + 5 + 2 = 9 is where "Bad" starts.
        const auto at = location.find("?" + key + "=");
        if (at == std::string::npos) continue;
        return key + ": " + QueryUnescape(location.substr(at + key.size() + 2));
    }
    return location;
}

std::vector<std::string> Answer::Headers(const std::string& name) const {
    std::vector<std::string> values;
    // A multimap keeps equal keys in the order they were added, so repeated headers such as
    // Set-Cookie come back as they were received.
    auto [first, last] = headers.equal_range(name);
    for (auto it = first; it != last; ++it) values.push_back(it->second);
    return values;
}

Answer ParseCurlAnswer(const std::string& whole) {
    Answer answer;
    // Interim answers (100 Continue to a large upload) come before the one that counts.
    std::string_view rest = whole;
    while (rest.starts_with("HTTP/")) {
        const auto space = rest.find(' ');
        const auto blank = rest.find("\r\n\r\n");
        // The character after the first space is the first digit of the status: '1' in "HTTP/1.1
        // 100 Continue" drops that block, '2' in "HTTP/1.1 200 OK" ends the loop.
        if (space == std::string_view::npos || blank == std::string_view::npos ||
            space + 1 >= rest.size() || rest[space + 1] != '1') {
            break;
        }
        rest.remove_prefix(blank + 4);
    }
    const std::string output(rest);
    const auto end = output.find("\r\n\r\n");
    // Without a blank line `end` is npos, so the whole output is read as headers and the body is
    // empty.
    std::istringstream head(output.substr(0, end));
    answer.body = end == std::string::npos ? "" : output.substr(end + 4);
    std::string line;
    std::getline(head, line);
    // The fixed offsets fit "HTTP/1.1 200 OK", whose code is at 9 to 11. With a shorter line, or
    // no output, the status stays 0.
    if (line.size() > 12) answer.status = std::stoi(line.substr(9, 3));
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        auto value = line.substr(colon + 1);
        // For a value that is empty or all spaces the search gives npos, and the erase clears it.
        value.erase(0, value.find_first_not_of(' '));
        answer.headers.emplace(name, value);
    }
    return answer;
}

std::string FormEscape(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, since a negative char would be out of range for isalnum and for the index into
    // `hex`. '/' is 0x2F and becomes "%2F"; a space becomes "%20", not '+'.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += hex[c >> 4];
        out += hex[c & 15];
    }
    return out;
}

std::string EncodeForm(const FormFields& fields) {
    std::string body;
    for (const auto& [name, value] : fields) {
        // A field adds at least its '=', so an empty body means that this is the first one.
        if (!body.empty()) body += '&';
        body += FormEscape(name) + "=" + FormEscape(value);
    }
    return body;
}

// jar_ is built from dir_, which works because dir_ is declared first and so is already made.
CookieClient::CookieClient(std::string base) : base_(std::move(base)), jar_(dir_ / "cookies") {}

Answer CookieClient::Get(const std::string& path, const std::vector<std::string>& args) {
    std::vector<std::string> all = args;
    all.push_back(base_ + path);
    return request(std::move(all));
}

Answer CookieClient::Post(const std::string& path, const FormFields& fields,
                          const std::vector<std::string>& args) {
    return PostRaw(path, EncodeForm(fields), args);
}

Answer CookieClient::PostRaw(const std::string& path, const std::string& body,
                             const std::vector<std::string>& args) {
    // --data-raw makes the request a POST and, unlike --data, gives a leading '@' no meaning. The
    // caller's arguments follow, so they can add a Content-Type of their own.
    std::vector<std::string> all = {"--data-raw", body};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(base_ + path);
    return request(std::move(all));
}

Answer Fetch(const std::vector<std::string>& args) {
    // -i puts the status line and headers into the output, where ParseCurlAnswer looks for them.
    std::vector<std::string> all = {"-i"};
    all.insert(all.end(), args.begin(), args.end());
    auto result = Curl(all);
    EXPECT_EQ(result.status, 0) << result.err;
    return ParseCurlAnswer(result.out);
}

Answer CookieClient::request(std::vector<std::string> args) {
    // curl rewrites the jar it writes as it ends; a request of another thread reading it
    // meanwhile could go out signed out. Each request writes a jar of its own, renamed over
    // the shared one in one step.
    static std::atomic<unsigned> serial = 0;
    // The counter is shared by all clients and threads, so no two requests write the same file.
    const std::string written = jar_ + "." + std::to_string(++serial);
    std::vector<std::string> all = {"-b", jar_, "-c", written};
    all.insert(all.end(), args.begin(), args.end());
    auto answer = Fetch(all);
    std::error_code ignored;
    // Of requests that overlap, the one renamed last decides what the jar holds. An error is
    // passed over, and the old jar then stays.
    std::filesystem::rename(written, jar_, ignored);
    return answer;
}

std::vector<int> CookieClient::PostEach(
    const std::vector<std::pair<std::string, FormFields>>& posts) {
    std::vector<std::string> args;
    for (const auto& [path, fields] : posts) {
        // --next makes curl forget the options before it, so the list below is repeated for each
        // post. There is no -c, so cookies set by these answers do not reach the jar.
        if (!args.empty()) args.push_back("--next");
        // Bodies are thrown away and -w prints one code a line, which is all that the parsing
        // below expects. c_str() gives the list a single element type.
        for (std::string arg :
             {"-b", jar_.c_str(), "-s", "-o", "/dev/null", "-w", "%{http_code}\n", "--data-raw"}) {
            args.push_back(std::move(arg));
        }
        args.push_back(EncodeForm(fields));
        args.push_back(base_ + path);
    }
    auto result = Curl(args);
    EXPECT_EQ(result.status, 0) << result.err;
    std::vector<int> statuses;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) statuses.push_back(std::stoi(line));
    return statuses;
}

std::optional<std::string> CookieClient::Cookie(const std::string& name) const {
    // The jar is curl's Netscape format: domain, subdomains, path, secure, expiry, name,
    // value, separated by tabs; HTTP-only cookies have "#HttpOnly_" before the domain.
    std::istringstream lines(ReadFile(jar_));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || (line.front() == '#' && !line.starts_with("#HttpOnly_"))) continue;
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
        // getline yields no cell after a final tab, so a cookie with an empty value splits into
        // six fields.
        if (fields.size() == 6) fields.emplace_back();  // an empty value
        // Domain and path are not compared: the first cookie of that name wins.
        if (fields.size() == 7 && fields[5] == name) return fields[6];
    }
    return std::nullopt;
}

void ExpectPlainLine(const Answer& a, int status, const std::string& line,
                     const std::string& what) {
    // Shows the body as well, since it often explains a wrong status.
    EXPECT_EQ(a.status, status) << what << ": " << a.body;
    EXPECT_EQ(a.body, line + "\n") << what;
}

}  // namespace vq::testing
