/*
 * Renders two pages inside the shared layout: a single commit with its diff, and a page of the
 * commit log. Both write the repository header and navigation first, then their own content in a
 * callback that Layout is given. CommitDetail puts the commit's card above either a notice or the
 * paged diff from DiffView; CommitLog writes one row per commit and then the links to neighbouring
 * pages. Elements opened with Scoped close in reverse order when their variables leave scope, also
 * on an early return, so declaration order and bare braces set the nesting.
 */
#include "web/views/commits.hpp"

#include "config/config.hpp"
#include "util/format.hpp"
#include "web/views/diff.hpp"
#include "web/views/layout.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web::views {
namespace {

// The `datetime` attribute keeps the date as it came, for programs to read; only the visible text
// is formatted.
void timeValue(html::Builder& b, std::string_view cls, const std::string& date) {
    b.Element("time", {{"class", cls}, {"datetime", date}}, util::FormatDateTime(date));
}

void metaValue(html::Builder& b, const std::string& text) {
    b.Element("span", {{"class", "commit-meta-value"}}, text);
}

// Rows that would say nothing new are left out: the committer when it equals the author, the
// parents of a root commit, and the signature when there is none.
void commitCard(html::Builder& b, const db::Repo& repo, const gitcmd::CommitMeta& meta) {
    auto card = b.Scoped("div", {{"class", "commit-card"}});
    if (meta.Subject.empty()) {
        b.Element("h2", {{"class", "commit-card-subject commit-card-subject-empty"}},
                  "No commit message");
    } else {
        b.Element("h2", {{"class", "commit-card-subject"}}, meta.Subject);
    }
    // `pre` keeps the line breaks and indentation of the message.
    if (!meta.Body.empty()) b.Element("pre", {{"class", "commit-card-body"}}, meta.Body);

    auto rows = b.Scoped("div", {{"class", "commit-card-meta"}});
    // These callbacks capture by reference and write to the builder they are passed, so their
    // output lands inside the row metaRow has open.
    metaRow(b, "Author",
            [&](html::Builder& v) { metaValue(v, meta.Author + " <" + meta.Email + ">"); });
    metaRow(b, "Date", [&](html::Builder& v) { timeValue(v, "commit-meta-value", meta.Date); });
    // A difference in name or email alone is enough, and both rows then appear together. A commit
    // amended by its own author shows just the author date, even if the commit date is later.
    if (meta.Committer != meta.Author || meta.CommitterEmail != meta.Email) {
        metaRow(b, "Committer", [&](html::Builder& v) {
            metaValue(v, meta.Committer + " <" + meta.CommitterEmail + ">");
        });
        metaRow(b, "Commit date",
                [&](html::Builder& v) { timeValue(v, "commit-meta-value", meta.CommitterDate); });
    }
    metaRow(b, "Commit", [&](html::Builder& v) {
        v.Element("code", {{"class", "commit-meta-value commit-sha-full mono"}}, meta.Hash);
    });
    // A root commit has no parents and gets no row; a merge has two or more and gets the plural
    // label.
    if (!meta.Parents.empty()) {
        metaRow(b, meta.Parents.size() == 1 ? "Parent" : "Parents", [&](html::Builder& v) {
            auto value = v.Scoped("span", {{"class", "commit-meta-value"}});
            for (const auto& parent : meta.Parents) {
                v.Element("a",
                          {{"class", "commit-hash mono"},
                           {"href", "/" + repo.Name + "/commit/" + parent}},
                          ShortID(parent));
            }
        });
    }
    // sigBadge writes nothing for "none", but by then the row and its label would already be
    // there, so the test has to come before metaRow.
    if (meta.SigStatus != "none") {
        metaRow(b, "Signature", [&](html::Builder& v) {
            auto value = v.Scoped("span", {{"class", "commit-meta-value"}});
            sigBadge(v, meta.SigStatus);
        });
    }
}

// Stands in for the diff, so it links to the tree at the commit as the page was asked for it,
// escaped for use in an address.
void tooCostlyNotice(html::Builder& b, const db::Repo& repo, std::string_view commit) {
    auto notice = b.Scoped("div", {{"class", "file-download-notice"}});
    b.Element("p",
              "This commit's changes are too costly to show here. Browse its files in the tree.");
    b.Element(
        "a",
        {{"class", "btn btn-primary"}, {"href", "/" + repo.Name + "/tree/" + EscapeRef(commit)}},
        "Browse tree");
}

void commitRow(html::Builder& b, const db::Repo& repo, const gitcmd::Commit& commit) {
    // The link carries the full hash, while the row shows its first seven characters.
    const std::string url = "/" + repo.Name + "/commit/" + commit.Hash;
    auto item = b.Scoped("li", {{"class", "commit-item"}});
    b.Element("a", {{"class", "commit-subject"}, {"href", url}}, commit.Subject);
    auto meta = b.Scoped("div", {{"class", "commit-meta"}});
    b.Element("span", {{"class", "commit-author"}}, commit.Author);
    // Stays open to the end of the function, so the badge, hash and date are all grouped inside
    // it.
    auto right = b.Scoped("span", {{"class", "commit-meta-right"}});
    sigBadge(b, commit.SigStatus);
    b.Element("a", {{"class", "commit-hash mono"}, {"href", url}}, ShortID(commit.Hash));
    timeValue(b, "commit-date", commit.Date);
}

}  // namespace

void sigBadge(html::Builder& b, std::string_view status) {
    if (status == "good") {
        b.Element("span", {{"class", "sig-badge verified"}}, "verified");
    } else if (status == "bad") {
        b.Element(
            "span",
            {{"class", "sig-badge bad"}, {"title", "Signature is invalid or its key is revoked"}},
            "bad signature");
    } else if (status == "unverified") {
        b.Element("span",
                  {{"class", "sig-badge unverified"}, {"title", "Signature could not be verified"}},
                  "unverified");
    }
}

// The value is added while the row is still open, which places it beside the label; the row closes
// on return.
void metaRow(html::Builder& b, std::string_view label, const html::Content& value) {
    auto row = b.Scoped("div", {{"class", "commit-card-meta-row"}});
    b.Element("span", {{"class", "commit-meta-label"}}, label);
    b.Add(value);
}

void CommitDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                  const db::Repo& repo, std::string_view commit, const gitcmd::CommitMeta& meta,
                  const highlight::RenderedDiff& files, DiffNotice notice, int64_t diffPage) {
    // An id is cut to seven characters, a branch or tag stays whole: "a1b2c3d4e5" gives "a1b2c3d"
    // if the hash starts with it, and "main" stays "main".
    const std::string shortText = CommitLabel(commit, meta.Hash);
    Layout(b, shortText + " — " + repo.Name, user, &cfg, [&](html::Builder& body) {
        auto container = body.Scoped("div", {{"class", "container"}});
        RepoHeader(body, repo);
        RepoNav(body, cfg, repo, "commits", user);
        {
            auto top = body.Scoped("div", {{"class", "commit-page-top"}});
            // Leads to the log of the default branch, whichever branch or tag the page was asked
            // for.
            body.Element("a",
                         {{"class", "btn btn-sm"},
                          {"href", "/" + repo.Name + "/commits/" + EscapeRef(repo.DefaultBranch)}},
                         "← Back to log");
            body.Element("a",
                         {{"class", "btn btn-secondary btn-sm"},
                          {"href", "/" + repo.Name + "/tree/" + EscapeRef(commit)},
                          {"title", "Browse tree at " + shortText}},
                         "@ " + shortText);
        }
        commitCard(body, repo, meta);
        // Both returns leave the callback before DiffView, so `files` is not read for these
        // notices; the container still closes. The noRenames case below goes on to the diff.
        if (notice == DiffNotice::tooLarge) return DiffTooLarge(body, cfg.MaxRenderBytes);
        if (notice == DiffNotice::tooCostly) return tooCostlyNotice(body, repo, commit);
        if (notice == DiffNotice::noRenames) {
            body.Element("p", {{"class", "diff-notice"}},
                         "Renamed files are shown as removed and added: finding renames in this "
                         "commit took too long.");
        }
        // DiffView appends the page number to this address, so it must end in "page=": page 2 of
        // main in demo is /demo/commit/main?page=2.
        DiffView(body, files, repo, commit, shortText, diffPage,
                 "/" + repo.Name + "/commit/" + EscapeRef(commit) + "?page=");
    });
}

void CommitLog(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
               const db::Repo& repo, std::string_view ref,
               const std::vector<gitcmd::Commit>& commits, const std::vector<std::string>& branches,
               const std::vector<std::string>& tags, std::string_view older,
               std::string_view newer) {
    Layout(b, "Commits — " + repo.Name, user, &cfg, [&](html::Builder& body) {
        auto container = body.Scoped("div", {{"class", "container"}});
        RepoHeader(body, repo);
        RepoNav(body, cfg, repo, "commits", user);
        {
            auto header = body.Scoped("div", {{"class", "commits-header"}});
            body.Element("h2", {{"class", "section-title"}}, "Commits");
            BranchSelector(body, repo.Name, branches, tags, ref, "commits", "");
        }
        if (commits.empty()) {
            body.Element("p", {{"class", "text-muted"}}, "No commits yet.");
        } else {
            {
                // The block ends the paragraph before the list starts.
                auto hint = body.Scoped("p", {{"class", "commit-verify-hint"}});
                body.Text("Note: To verify signed commits locally, download the ");
                body.Element("a", {{"href", "/allowed_signers"}}, "allowed signers file");
                body.Text(" and run: ");
                // The two literals join into one command. Each `-c` sets its option for that run
                // alone and leaves the reader's git configuration as it is.
                body.Element("code", {{"class", "mono"}},
                             "git -c gpg.format=ssh -c "
                             "gpg.ssh.allowedSignersFile=allowed_signers verify-commit <hash>");
            }
            auto list = body.Scoped("ul", {{"class", "commit-list commit-log"}});
            for (const auto& commit : commits) commitRow(body, repo, commit);
        }
        // Tested after the list, so an empty page still gets its links if it has a neighbour; with
        // neither link, no empty `nav` is written.
        if (older.empty() && newer.empty()) return;
        auto nav = body.Scoped(
            "nav", {{"class", "commit-cursor-nav"}, {"aria-label", "Commit history navigation"}});
        {
            // Written even without a link inside, as is the one for older commits, so the `nav`
            // holds both divs in the same order on every page that has it.
            auto prev = body.Scoped("div", {{"class", "commit-cursor-prev"}});
            if (!newer.empty()) {
                body.Element("a", {{"class", "pagination-btn"}, {"href", newer}}, "← Newer");
            }
        }
        auto next = body.Scoped("div", {{"class", "commit-cursor-next"}});
        if (!older.empty()) {
            body.Element("a", {{"class", "pagination-btn"}, {"href", older}}, "Older →");
        }
    });
}

}  // namespace vq::web::views
