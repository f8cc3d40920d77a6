// Curl() runs the common requests inside the test's process, through the library the curl
// program is built on, and starts the program only for options it does not take. A test makes
// thousands of requests; on a loaded machine a curl process costs a hundred times the CPU of
// the request itself (its start maps some thirty shared libraries).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "support/server.hpp"
#include "support/wait.hpp"

namespace vq::testing {
namespace {

// One request as the curl program would make it from its arguments.
struct Request {
    std::string url;
    std::optional<std::string> method;
    std::vector<std::string> headers;
    std::optional<std::string> body;  // the data options joined with '&', as the program does
    struct FormField {
        std::string name;
        std::string value;  // a path when `file`
        bool file;
    };
    std::vector<FormField> form;  // -F/--form-string, in order
    std::optional<std::string> userPassword;
    std::optional<std::string> cookieFile;
    std::optional<std::string> cookies;  // a -b with "=" is cookies, not a file
    std::optional<std::string> cookieJar;
    std::optional<std::string> writeOut;
    long maxTime = 0;
    bool showErrors = false;
    bool fail = false;
    bool include = false;
    bool discard = false;  // -o /dev/null
    bool pathAsIs = false;
};

void addData(Request& r, const std::string& piece) {
    r.body = r.body ? *r.body + "&" + piece : piece;
}

std::string escaped(const std::string& text) {
    char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
    std::string out = e ? e : "";
    curl_free(e);
    // The program sends a space as "+", the form encoding.
    for (size_t at; (at = out.find("%20")) != std::string::npos;) out.replace(at, 3, "+");
    return out;
}

// "%{http_code}" with "\n" escapes is the only write-out taken; other formats go to the program.
bool takeWriteOut(Request& r, const std::string& format) {
    std::string out;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format.compare(i, 12, "%{http_code}") == 0) {
            out += '\x01';  // the code's place, filled in after the transfer
            i += 11;
        } else if (format.compare(i, 2, "\\n") == 0) {
            out += '\n';
            ++i;
        } else if (format[i] == '%' || format[i] == '\\' || format[i] == '\x01') {
            return false;
        } else {
            out += format[i];
        }
    }
    r.writeOut = out;
    return true;
}

bool takeForm(Request& r, const std::string& field, bool literal) {
    const auto eq = field.find('=');
    if (eq == std::string::npos) return false;
    std::string value = field.substr(eq + 1);
    bool file = false;
    if (!literal) {
        // Types, file names, quoting, lists of files and "<file" contents follow rules of
        // their own.
        if (value.find_first_of(";,") != std::string::npos || value.starts_with('<')) {
            return false;
        }
        if (value.starts_with('@')) {
            file = true;
            value.erase(0, 1);
        }
        if (value.starts_with('"')) return false;
    }
    r.form.push_back({field.substr(0, eq), value, file});
    return true;
}

bool takeURLEncoded(Request& r, const std::string& arg) {
    const auto eq = arg.find('=');
    const auto at = arg.find('@');
    if (at != std::string::npos && (eq == std::string::npos || at < eq)) return false;
    if (eq == std::string::npos) {
        addData(r, escaped(arg));
    } else {
        addData(r, arg.substr(0, eq) + (eq ? "=" : "") + escaped(arg.substr(eq + 1)));
    }
    return true;
}

// The request the arguments ask for, or nullopt when they use anything not handled here.
std::optional<Request> parse(const std::vector<std::string>& args) {
    Request r;
    bool haveURL = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        auto value = [&]() -> const std::string* {
            return i + 1 < args.size() ? &args[++i] : nullptr;
        };
        auto option = [&](std::string_view name) -> bool {
            if (name == "silent" || name == "show-error" || name == "fail" || name == "include" ||
                name == "path-as-is") {
                if (name == "show-error") r.showErrors = true;
                if (name == "fail") r.fail = true;
                if (name == "include") r.include = true;
                if (name == "path-as-is") r.pathAsIs = true;
                return true;
            }
            const std::string* v = value();
            if (!v) return false;
            if (name == "max-time") {
                char* end = nullptr;
                r.maxTime = std::strtol(v->c_str(), &end, 10);
                return *end == '\0';
            }
            if (name == "data-raw" || name == "data-binary" || name == "data") {
                if (name == "data-raw" || !v->starts_with('@')) {
                    addData(r, *v);
                    return true;
                }
                // "@file" sends the file, without its line ends unless the data is binary.
                if (*v == "@-" || !std::filesystem::is_regular_file(v->substr(1))) return false;
                std::string data = ReadFile(v->substr(1));
                if (name == "data") {
                    std::erase_if(data, [](char c) { return c == '\r' || c == '\n'; });
                }
                addData(r, data);
                return true;
            }
            if (name == "data-urlencode") return takeURLEncoded(r, *v);
            if (name == "form") return takeForm(r, *v, false);
            if (name == "form-string") return takeForm(r, *v, true);
            if (name == "header") {
                if (v->starts_with('@')) return false;  // headers read from a file
                r.headers.push_back(*v);
                return true;
            }
            if (name == "request") {
                r.method = *v;
                return true;
            }
            if (name == "user") {
                if (v->find(':') == std::string::npos) return false;  // it would prompt
                r.userPassword = *v;
                return true;
            }
            if (name == "cookie") {
                (v->find('=') == std::string::npos ? r.cookieFile : r.cookies) = *v;
                return true;
            }
            if (name == "cookie-jar") {
                r.cookieJar = *v;
                return true;
            }
            if (name == "output") {
                if (*v != "/dev/null") return false;
                r.discard = true;
                return true;
            }
            if (name == "write-out") return takeWriteOut(r, *v);
            return false;
        };
        if (arg.starts_with("--")) {
            if (!option(std::string_view(arg).substr(2))) return std::nullopt;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A cluster of short options; one that takes a value ends it.
            static const std::map<char, std::string_view> shortNames = {
                {'s', "silent"},   {'S', "show-error"}, {'f', "fail"},   {'i', "include"},
                {'m', "max-time"}, {'d', "data"},       {'F', "form"},   {'H', "header"},
                {'X', "request"},  {'u', "user"},       {'b', "cookie"}, {'c', "cookie-jar"},
                {'o', "output"},   {'w', "write-out"}};
            for (size_t k = 1; k < arg.size(); ++k) {
                auto it = shortNames.find(arg[k]);
                if (it == shortNames.end()) return std::nullopt;
                const bool takesValue = !std::string_view("sSfi").contains(arg[k]);
                if (takesValue && k + 1 != arg.size()) return std::nullopt;
                if (!option(it->second)) return std::nullopt;
            }
        } else {
            // One plain URL: the program would expand "[...]" and "{...}" ranges in it.
            if (haveURL || arg.find_first_of("[]{}") != std::string::npos) return std::nullopt;
            r.url = arg;
            haveURL = true;
        }
    }
    if (!haveURL || (r.body && !r.form.empty())) return std::nullopt;
    return r;
}

// Keeps what arrives in the string `to`, or drops it when `to` is null.
size_t append(char* data, size_t size, size_t count, void* to) {
    if (to) static_cast<std::string*>(to)->append(data, size * count);
    return size * count;
}

ProcessResult perform(const Request& r) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    // Declared before the handle: it uses them until it is cleaned up.
    ProcessResult result;
    std::string* output = r.discard ? nullptr : &result.out;
    char error[CURL_ERROR_SIZE] = "";
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                        curl_slist_free_all);
    std::unique_ptr<curl_mime, decltype(&curl_mime_free)> form(nullptr, curl_mime_free);
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), curl_easy_cleanup);
    CURL* h = handle.get();

    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "curl/" LIBCURL_VERSION);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, output);
    if (r.include) {
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, append);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, output);
    }
    if (r.maxTime > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, r.maxTime);
    if (r.fail) curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    if (r.pathAsIs) curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    if (r.method) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method->c_str());
    if (r.userPassword) curl_easy_setopt(h, CURLOPT_USERPWD, r.userPassword->c_str());
    if (r.cookieFile) curl_easy_setopt(h, CURLOPT_COOKIEFILE, r.cookieFile->c_str());
    if (r.cookies) curl_easy_setopt(h, CURLOPT_COOKIE, r.cookies->c_str());
    if (r.cookieJar) curl_easy_setopt(h, CURLOPT_COOKIEJAR, r.cookieJar->c_str());
    if (r.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
        curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, r.body->data());
    }
    if (!r.form.empty()) {
        form.reset(curl_mime_init(h));
        for (const auto& [name, value, file] : r.form) {
            curl_mimepart* part = curl_mime_addpart(form.get());
            curl_mime_name(part, name.c_str());
            if (file) {
                if (curl_mime_filedata(part, value.c_str()) != CURLE_OK) {
                    // The program reports an unreadable file before it connects.
                    result.status = CURLE_READ_ERROR;
                    result.err =
                        "curl: (26) Failed to open/read local data from file/application\n";
                    return result;
                }
            } else {
                curl_mime_data(part, value.data(), value.size());
            }
        }
        curl_easy_setopt(h, CURLOPT_MIMEPOST, form.get());
    }
    for (const auto& header : r.headers) {
        headers.reset(curl_slist_append(headers.release(), header.c_str()));
    }
    if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    result.status = static_cast<int>(code);
    if (code != CURLE_OK && r.showErrors) {
        result.err = "curl: (" + std::to_string(code) + ") " +
                     (error[0] ? std::string(error) : curl_easy_strerror(code)) + "\n";
    }
    if (r.writeOut) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        char digits[8];
        std::snprintf(digits, sizeof digits, "%03ld", status);
        for (char c : *r.writeOut) {
            if (c == '\x01') {
                result.out += digits;
            } else {
                result.out += c;
            }
        }
    }
    return result;  // the handle writes the cookie jar as it goes, like the program at its end
}

}  // namespace

ProcessResult Curl(const std::vector<std::string>& args) {
    // A request's own --max-time, later, takes its place.
    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time",
        std::to_string(Scaled(std::chrono::seconds(60)).count() / 1000)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto request = parse({argv.begin() + 1, argv.end()})) return perform(*request);
    return RunProcess(argv);
}

}  // namespace vq::testing
