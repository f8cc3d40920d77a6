// The server the browser tests drive: the real route table and filters, plus a few pages under
// /test/ that put the page frame around content exercising the styles and scripts, and a way
// to be signed in. It listens on a free loopback port, prints "listening <port>" and then
// "code theme <version>" once it serves, and ends when its standard input closes, so it never
// outlives the test that started it.
//
// Usage: browser_test_server <data directory>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "config/config.hpp"
#include "db/db.hpp"
#include "db/users.hpp"
#include "gitcmd/git.hpp"
#include "highlight/code_theme.hpp"
#include "html/html.hpp"
#include "http/request.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/layout.hpp"
#include "web/views/pagination.hpp"
#include "web/views/repos_shell.hpp"

namespace {

using namespace vq;

// The page bar of /test/page spans this many pages. A requested page is clamped to 1..kPages, so
// page=9 shows page 3 and page=0 shows page 1.
constexpr int64_t kPages = 3;

// One highlighted line of the sample file: (class, text) pieces, class empty for plain text.
struct Piece {
    // Both views point at string literals in codeSample, which live as long as the program, so a
    // piece owns nothing.
    std::string_view cls;
    std::string_view text;
};

void codeSample(html::Builder& b) {
    const std::vector<std::vector<Piece>> lines = {
        {{"ch-c1", "// The answer, computed once."}},
        {{"ch-k", "const"},
         {"", " "},
         {"ch-nx", "answer"},
         {"", " = "},
         {"ch-mi", "42"},
         {"", ";"}},
        {{"ch-k", "function"},
         {"", " "},
         {"ch-nx", "greet"},
         {"", "("},
         {"ch-nx", "name"},
         {"", ") {"}},
        {{"", "\treturn "}, {"ch-s2", "\"Hello, \""}, {"", " + name;"}},
        {{"", "}"}},
    };
    // Scoped hands back an object that closes its element at the end of the C++ scope, in reverse
    // order of declaration: the table closes before the div. It has to be kept in a named
    // variable, since a discarded temporary would close the element before its content is written.
    auto body = b.Scoped("div", {{"class", "file-blob-body"}, {"id", "code-sample"}});
    auto table = b.Scoped("table", {{"class", "blob-table"}});
    int64_t number = 0;
    for (const auto& line : lines) {
        // Line numbers start at 1: the first row gets the id "L1" and its number links to "#L1",
        // so a click on the number addresses its own row.
        ++number;
        const std::string id = "L" + std::to_string(number);
        auto row = b.Scoped("tr", {{"id", id}});
        {
            // The inner block ends the number cell before the code cell opens; without it the
            // second td would land inside the first.
            auto cell = b.Scoped("td", {{"class", "blob-ln"}});
            b.Element("a", {{"href", "#" + id}}, std::to_string(number));
        }
        auto cell = b.Scoped("td", {{"class", "blob-code"}});
        for (const auto& piece : line) {
            // Plain pieces become bare text in the cell, so a span without a class never appears.
            if (piece.cls.empty()) {
                b.Text(piece.text);
                continue;
            }
            b.Element("span", {{"class", piece.cls}}, piece.text);
        }
    }
}

// Holds the handlers for the /test/ routes. They keep no state between requests: what one page has
// to tell the next, such as the name of a deleted item, travels in the query of a redirect.
class TestPages {
public:
    explicit TestPages(web::Server& server) : server_(server) {}

    // The lambdas capture `this`, so the object has to outlive the router and the handlers made
    // from it. The pages read the signed-in user with web::User, so main registers them in a group
    // behind withSession.
    void Register(http::Router& router) {
        router.Get("/test/page", [this](auto& w, auto& r) { page(w, r); });
        router.Get("/test/code", [this](auto& w, auto& r) { code(w, r); });
        router.Get("/test/markdown", [this](auto& w, auto& r) { markdown(w, r); });
        router.Post("/test/delete", [this](auto& w, auto& r) { remove(w, r); });
        router.Get("/test/signin", [this](auto& w, auto& r) { signIn(w, r); });
        router.Get("/test/avatar", [this](auto& w, auto& r) { avatarForm(w, r); });
        router.Get("/test/refs", [this](auto& w, auto& r) { refs(w, r); });
        router.Post("/test/avatar", [this](auto& w, auto& r) { avatarUpload(w, r); });
    }

private:
    // The frame around a form with a confirmation, a select that submits itself, a
    // confirmation popup, a few components and the pagination bar.
    void page(http::ResponseWriter& w, http::Request& r) {
        // Anything but "name", a missing value included, counts as "created". From here on `sort`
        // is one of two fixed words.
        const std::string sort = r.FormValue("sort") == "name" ? "name" : "created";
        // A value with no leading number falls back to page 1 before the clamp is applied.
        const int64_t current =
            std::clamp<int64_t>(web::leadingInt(r.FormValue("page")).value_or(1), 1, kPages);
        // Set by the redirect in remove(); empty on a plain visit, which leaves the result line
        // out.
        const std::string deleted = r.FormValue("deleted");
        const auto* user = web::User(r);
        // The nested lambdas capture the locals above by reference, so they must have run by the
        // time this method returns.
        web::Render(w, 200, [&](html::Builder& b) {
            web::views::Layout(b, "Browser test", user, &server_.Cfg, [&](html::Builder& b) {
                auto container = b.Scoped("div", {{"class", "container"}});
                {
                    auto header = b.Scoped("div", {{"class", "page-header"}});
                    b.Element("h1", {{"class", "page-title"}}, "Page frame");
                }
                if (!deleted.empty()) {
                    b.Element("p", {{"class", "form-success"}, {"id", "result"}},
                              "Deleted " + deleted);
                }
                // The card stays open to the end of the lambda, so everything below, the
                // pagination bar included, sits inside it.
                auto card = b.Scoped("div", {{"class", "form-card"}});
                {
                    // A GET form, so the choice comes back in the address, as in
                    // /test/page?sort=name, and the "Sorted by" line shows what the server
                    // received. It has no submit button: a changed selection is sent only if the
                    // script acts on data-autosubmit.
                    auto form = b.Scoped("form", {{"method", "GET"},
                                                  {"action", "/test/page"},
                                                  {"id", "sort-form"},
                                                  {"class", "form-group"}});
                    b.Element("label", {{"for", "sort"}}, "Sort repositories");
                    auto select = b.Scoped("select", {{"id", "sort"},
                                                      {"name", "sort"},
                                                      {"class", "repo-sort-select"},
                                                      {"data-autosubmit", "1"}});
                    // The sort order is one of two words, so exactly one of the two options is
                    // marked as selected.
                    b.Element("option", {{"value", "created"}, {"selected", sort == "created"}},
                              "Newest");
                    b.Element("option", {{"value", "name"}, {"selected", sort == "name"}}, "Name");
                }
                b.Element("p", {{"id", "sort-shown"}, {"class", "text-muted"}},
                          "Sorted by " + sort);
                {
                    auto actions = b.Scoped("div", {{"class", "form-actions"}});
                    {
                        // The block closes this form before the popup opens its own, because HTML
                        // does not allow a form inside a form.
                        auto form = b.Scoped("form", {{"method", "POST"},
                                                      {"action", "/test/delete"},
                                                      {"class", "inline-form"}});
                        // An input element has no end tag, hence Open and not Scoped.
                        b.Open("input",
                               {{"type", "hidden"}, {"name", "item"}, {"value", "notes.txt"}});
                        // The question for the script is carried in data-confirm. Once the form is
                        // sent, item=notes.txt goes to remove(), which leads back here with
                        // "Deleted notes.txt".
                        b.Element("button",
                                  {{"type", "submit"},
                                   {"class", "btn btn-danger"},
                                   {"id", "delete"},
                                   {"data-confirm", "Delete notes.txt?"}},
                                  "Delete notes.txt");
                    }
                    b.Element("a", {{"href", "/test/page"}, {"class", "btn btn-secondary"}},
                              "Reload");
                    // The browser itself opens and closes a details element, so this confirmation
                    // works without a script. It posts the same item to the same route as the form
                    // above. The details, the popup and its form all stay open until the block
                    // ends.
                    auto details =
                        b.Scoped("details", {{"class", "confirm-details"}, {"id", "remove-popup"}});
                    b.Element("summary", {{"class", "btn btn-sm"}}, "Remove…");
                    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
                    b.Text("Remove notes.txt for good?");
                    auto form = b.Scoped(
                        "form",
                        {{"method", "POST"}, {"action", "/test/delete"}, {"class", "inline-form"}});
                    b.Open("input", {{"type", "hidden"}, {"name", "item"}, {"value", "notes.txt"}});
                    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-danger"}},
                              "Remove");
                }
                {
                    auto toggles = b.Scoped(
                        "div", {{"class", "form-group"}, {"style", "margin-top: var(--space-4)"}});
                    {
                        auto label = b.Scoped("label", {{"class", "checkbox-label"}});
                        // Names the id of the paragraph that follows. That paragraph starts
                        // hidden, which matches the box starting unchecked.
                        b.Open("input", {{"type", "checkbox"},
                                         {"id", "show-extra"},
                                         {"data-toggle-target", "extra"}});
                        b.Text(" Show more options");
                    }
                    b.Element("p", {{"id", "extra"}, {"style", "display: none"}}, "More options");
                    auto label = b.Scoped("label", {{"class", "checkbox-label"}});
                    // No element written by this handler has the id "nowhere", so this box covers
                    // a toggle whose target is absent.
                    b.Open("input", {{"type", "checkbox"},
                                     {"id", "show-nothing"},
                                     {"data-toggle-target", "nowhere"}});
                    b.Text(" Show nothing");
                }
                {
                    auto badges = b.Scoped("p", {{"style", "margin-top: var(--space-4)"}});
                    b.Element("span", {{"class", "issue-badge open"}}, "open");
                    b.Text(" ");
                    b.Element("span", {{"class", "issue-badge closed"}}, "closed");
                    b.Text(" ");
                    b.Element("span", {{"class", "badge badge-private"}}, "Private");
                }
                // The {page} part is left in the text for Pagination to fill in. The sort order
                // goes along so that changing pages keeps it, and needs no escaping as it is one
                // of two fixed words.
                web::views::Pagination(b, current, kPages,
                                       "/test/page?sort=" + sort + "&page={page}");
            });
        });
    }

    // A highlighted line table as the file page draws it.
    void code(http::ResponseWriter& w, http::Request& r) {
        const auto* user = web::User(r);
        web::Render(w, 200, [&](html::Builder& b) {
            web::views::Layout(b, "Code", user, &server_.Cfg, [&](html::Builder& b) {
                auto container = b.Scoped("div", {{"class", "container"}});
                {
                    // The header closes with this block, so the code sample becomes its sibling
                    // and not its child.
                    auto header = b.Scoped("div", {{"class", "file-blob-header"}});
                    b.Element("span", {{"class", "file-blob-name"}}, "src/greet.js");
                }
                codeSample(b);
            });
        });
    }

    // A repository page head of the repository named in `repo`, with the ref picker on the
    // rev, view and path of the query and a few fixed branches and tags.
    void refs(http::ResponseWriter& w, http::Request& r) {
        // Filled in by hand with no lookup, so the name in the query need not belong to a stored
        // repository. Just the name and the default branch are set.
        db::Repo repo;
        repo.Name = r.FormValue("repo");
        repo.DefaultBranch = "main";
        const std::vector<std::string> branches = {"main", "feature/x"};
        const std::vector<std::string> tags = {"v1.0"};
        const auto* user = web::User(r);
        web::Render(w, 200, [&](html::Builder& b) {
            web::views::Layout(b, "Refs", user, &server_.Cfg, [&](html::Builder& b) {
                auto container = b.Scoped("div", {{"class", "container"}});
                web::views::RepoHeader(b, repo);
                web::views::RepoNav(b, server_.Cfg, repo, "code", user);
                // The selection is read from the request while the page is being rendered. The
                // branch and tag lists stay fixed whatever the query says.
                web::views::BranchSelector(b, repo.Name, branches, tags, r.FormValue("rev"),
                                           r.FormValue("view"), r.FormValue("path"));
            });
        });
    }

    // Each value of the query parameter `source` rendered as Markdown into a container of its
    // own, followed by a marker that must come after the container, not inside it.
    void markdown(http::ResponseWriter& w, http::Request& r) {
        // The query maps a name to the list of its values, so ?source=a&source=b gives two
        // sections, case-0 and case-1, in the order of that list.
        const auto& query = r.Query();
        const auto sources = query.find("source");
        web::Render(w, 200, [&](html::Builder& b) {
            web::views::Layout(b, "Markdown", web::User(r), &server_.Cfg, [&](html::Builder& b) {
                auto container = b.Scoped("div", {{"class", "container"}});
                // Leaves just the rendering lambda: without a `source` the page is still complete,
                // with an empty container.
                if (sources == query.end()) return;
                for (size_t i = 0; i < sources->second.size(); ++i) {
                    const std::string n = std::to_string(i);
                    auto section = b.Scoped("section", {{"id", "case-" + n}});
                    {
                        // The block closes the container before the marker is written. If the
                        // rendered HTML left an element open or closed one too many, the marker
                        // would end up somewhere else in the parsed page.
                        auto body =
                            b.Scoped("div", {{"class", "markdown-body"}, {"id", "rendered-" + n}});
                        // The renderer's output is already HTML, so it goes in as markup and not
                        // through Text.
                        b.Trusted(server_.MD.Render(sources->second[i]));
                    }
                    b.Element("p", {{"id", "after-" + n}}, "after");
                }
            });
        });
    }

    // An avatar form as the settings page has it, and what the last upload held.
    void avatarForm(http::ResponseWriter& w, http::Request& r) {
        // Both values come from the redirect in avatarUpload. The size is shown only together with
        // a name.
        const std::string uploaded = r.FormValue("uploaded");
        const std::string size = r.FormValue("size");
        web::Render(w, 200, [&](html::Builder& b) {
            web::views::Layout(b, "Avatar", web::User(r), &server_.Cfg, [&](html::Builder& b) {
                auto container = b.Scoped("div", {{"class", "container container-narrow"}});
                if (!uploaded.empty()) {
                    b.Element("p", {{"class", "form-success"}, {"id", "uploaded"}},
                              "Uploaded " + uploaded + " (" + size + " bytes)");
                }
                // The multipart encoding is what makes a browser send the file's bytes; with the
                // default encoding it would send just the file name.
                auto form = b.Scoped("form", {{"method", "POST"},
                                              {"action", "/test/avatar"},
                                              {"enctype", "multipart/form-data"},
                                              {"class", "form-card"}});
                // The field name has to match the one avatarUpload looks up with Files.
                b.Open("input", {{"type", "file"}, {"name", "avatar"}, {"accept", "image/*"}});
                b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, "Upload");
            });
        });
    }

    void avatarUpload(http::ResponseWriter& w, http::Request& r) {
        // Parsing comes before Files is read, and a form that cannot be parsed is answered with
        // 400 and the parser's message.
        if (auto parsed = web::parseUploadForm(r, 1 << 20); !parsed) {
            return http::Error(w, parsed.error().Message(), 400);
        }
        const auto& files = r.Files("avatar");
        // No file and several files are both refused, so files[0] exists below.
        if (files.size() != 1) return http::Error(w, "expected one file", 400);
        // The bytes are not kept; name and size alone go on. A 10-byte face.png leads to
        // /test/avatar?uploaded=face.png&size=10. Escaping keeps an "&" in a file name from
        // starting another parameter.
        web::redirectTo(w, r,
                        "/test/avatar?uploaded=" + web::queryEscape(files[0].filename) +
                            "&size=" + std::to_string(files[0].size));
    }

    void remove(http::ResponseWriter& w, http::Request& r) {
        // Nothing is deleted. The item's name goes back to the page, which shows that the form
        // arrived.
        web::redirectTo(w, r, "/test/page?deleted=" + web::queryEscape(r.FormValue("item")));
    }

    // Signs in as the named account, making it when it does not exist yet. Test-only: the
    // product signs in with a password or a passkey.
    void signIn(http::ResponseWriter& w, http::Request& r) {
        const std::string name = r.FormValue("user");
        // The result has two layers: the outer one fails on a database error, the inner one is
        // empty when no account has the name.
        auto user = server_.DB.UserByName(r.Context(), name);
        if (!user) return http::Error(w, user.error().Message(), 500);
        // The 0 is only a placeholder: without an account the branch below either sets the new id
        // or returns.
        int64_t id = *user ? (*user)->ID : 0;
        if (!*user) {
            auto created = server_.DB.CreateUser(r.Context(), name, std::string("unused"),
                                                 db::NowISO(), false, std::nullopt);
            if (!created) return http::Error(w, created.error().Message(), 500);
            id = *created;
        }
        auto cookie = server_.newSession(r.Context(), id);
        if (!cookie) return http::Error(w, cookie.error().Message(), 500);
        // The cookie is a response header, so it has to be set before Redirect completes the
        // answer.
        http::SetCookie(w, *cookie);
        http::Redirect(w, r, "/test/page", 302);
    }

    // Borrowed from main, which creates the server before the pages and never destroys it.
    web::Server& server_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: browser_test_server <data directory>\n", stderr);
        return 2;
    }
    config::Config cfg;
    {
        // The loaded settings are the base; the data directory and the key path are replaced
        // afterwards. LogFatal has to end the process here, as the next line reads the loaded
        // value.
        auto loaded = config::Load();
        if (!loaded) LogFatal("{}", loaded.error());
        cfg = *loaded;
    }
    cfg.DataDir = argv[1];
    // The key that signs the tags and commits the server makes, inside the fresh directory.
    cfg.SSHHostKeyPath = JoinPath({cfg.DataDir, "ssh_host_key"});
    // The paths are asked for only now that DataDir holds the argument.
    for (const auto& dir : {cfg.DataDir, cfg.ReposDir(), cfg.AvatarsDir()}) {
        if (auto made = MkdirAll(dir, 0755); !made) LogFatal("{}", made.error());
    }
    auto opened = db::Open(cfg.DBPath());
    if (!opened) LogFatal("{}", opened.error());
    // The first star unwraps the result, the second the pointer in it. `opened` stays the owner,
    // so it has to live as long as the server uses the database.
    auto& database = **opened;
    auto git = gitcmd::New(cfg);
    // Runs after the key path has been set, since the git object was made from that configuration.
    if (auto signing = git->EnsureSigningSetup(); !signing) LogFatal("{}", signing.error());
    web::Server server(cfg, database, *git);
    TestPages pages(server);

    const http::Handler product = server.Router();
    http::Router testRouter;
    // Requests under /test/ never enter the product's handler, so the test router needs these
    // filters itself. That puts the two POST forms behind the csrf and bodyLimit filters as well.
    testRouter.Use(http::Recoverer);
    testRouter.Use([&](http::Handler next) { return server.securityHeaders(std::move(next)); });
    testRouter.Use([&](http::Handler next) { return server.csrf(std::move(next)); });
    testRouter.Use([&](http::Handler next) { return server.bodyLimit(std::move(next)); });
    testRouter.Group([&](http::Router& group) {
        group.Use([&](http::Handler next) { return server.withSession(std::move(next)); });
        pages.Register(group);
    });
    const http::Handler test = testRouter.ToHandler();

    // Port 0 lets the system pick a free port, so several test runs can go side by side. The
    // chosen number is read back with Port() after Listen.
    http::Server httpServer({.addr = "127.0.0.1:0",
                             .handler =
                                 [&](http::ResponseWriter& w, http::Request& r) {
                                     // The trailing slash matters: "/test/page" goes to the test
                                     // pages, while "/test" and "/testing" go to the product.
                                     if (r.path.starts_with("/test/")) return test(w, r);
                                     product(w, r);
                                 },
                             .readHeaderTimeout = std::chrono::seconds(30),
                             .idleTimeout = std::chrono::seconds(120)});
    // Listening starts before the port is printed, so a test that connects as soon as it reads the
    // line finds the port open.
    if (auto listening = httpServer.Listen(); !listening) LogFatal("{}", listening.error());
    // Serving gets a thread of its own so that main can wait on standard input. It is detached
    // because the process ends without joining it.
    std::thread([&httpServer] { (void)httpServer.Serve(); }).detach();
    // The code theme's version on a line of its own, for the test of the page's link to it.
    std::printf("listening %d\ncode theme %s\n", httpServer.Port(),
                highlight::CodeThemeVersion().c_str());
    // Output to a pipe is buffered in full, so without the flush the waiting test would not see
    // the two lines.
    std::fflush(stdout);

    char buffer[256];
    // The bytes read are thrown away. End of input gives 0 and an error gives -1, and both end the
    // loop.
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    // Closed by hand, because _Exit runs no destructors. Skipping them is what the detached thread
    // needs: it may still be using the server and the routers, which are locals of main.
    database.Close();
    std::_Exit(0);
}
