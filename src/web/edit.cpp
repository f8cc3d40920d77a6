// Editing, creating and deleting files in the browser: each save is one signed commit on a
// branch, made without a work tree, that never overwrites a change made meanwhile.
#include "web/views/edit.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "highlight/highlight.hpp"
#include "http/respond.hpp"
#include "web/helpers.hpp"
#include "web/server.hpp"
#include "web/session.hpp"
#include "web/views/repos_shell.hpp"

namespace vq::web {
namespace {

constexpr size_t kMaxPathBytes = 1000;
// What file systems hold in one name; a longer one commits but no clone can check it out.
constexpr size_t kMaxNameBytes = 255;

// A path git stores as typed and every clone can check out: no empty or "." segment, no
// name longer than a file system takes, and no ".git" in any letter case, which git refuses.
bool usablePath(std::string_view path) {
    if (path.size() > kMaxPathBytes || !gitcmd::PlainPath(path)) return false;
    while (!path.empty()) {
        const auto slash = std::min(path.find('/'), path.size());
        const std::string_view name = path.substr(0, slash);
        if (name.size() > kMaxNameBytes || EqualFoldASCII(name, ".git")) return false;
        path.remove_prefix(std::min(slash + 1, path.size()));
    }
    return true;
}

// The message of a failed write of a file: the branch moving under the save has its own.
std::string writeFailMessage(const Error& err, std::string_view fallback) {
    if (Is(err, gitcmd::ErrRefChanged)) {
        return "The branch moved while saving. Please reload and try again.";
    }
    return std::string(fallback);
}

// The posted commit message as every form stores a text (CheckText): trimmed, its line ends
// as LF, as git writes them. A message the rule refuses gives why, in the field's words, and
// the message as sent for the form shown again.
struct PostedMessage {
    std::string text;
    std::string refusal;
};
PostedMessage commitMessage(http::Request& r) {
    auto checked = CheckText(r.FormValueView("message"), TextShape::trimmedLines, SIZE_MAX);
    switch (checked.fault) {
        case TextFault::notUTF8:
            return {trimmedFormValue(r, "message"), "Commit message must be valid UTF-8."};
        case TextFault::control:
            return {trimmedFormValue(r, "message"),
                    "Commit message must not contain control characters."};
        default:
            return {std::move(checked.text), ""};
    }
}

std::string staleNotice(std::string_view branch) {
    return "This file changed on " + std::string(branch) + " since you opened it. ";
}

std::string fileURL(const db::Repo& repo, std::string_view route, std::string_view ref,
                    std::string_view path) {
    return "/" + repo.Name + std::string(route) + views::EscapeRef(ref) + "/" +
           views::EscapePath(path);
}

}  // namespace

std::pair<std::string, std::string> Server::committer() const {
    return {Cfg.CommitterName, Cfg.CommitterEmail};
}

void Server::editFilePage(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const auto& ctx = r.Context();
    const std::string branch = refParam(r, "ref");
    const std::string path = refParam(r, "*");
    if (!Git.IsBranch(ctx, repo->Name, branch)) return http::Error(w, "Not found", 404);
    // A file read by its path that no save could write back (a line feed in it).
    if (!gitcmd::PlainPath(path)) return http::Error(w, "Not found", 404);
    auto base = Git.ResolveRef(ctx, repo->Name, "refs/heads/" + branch);
    if (!base) return http::Error(w, "Not found", 404);
    // Only a file opens in the editor: the size check also refuses directories and submodules.
    auto size = Git.FileSize(ctx, repo->Name, *base, path);
    if (!size || *size == 0) return http::Error(w, "Not found", 404);
    auto content = Git.Show(ctx, repo->Name, *base, path);
    if (!content || highlight::HasBinaryContent(*content)) {
        return http::Error(w, "Not found", 404);
    }
    views::FileFormData data;
    data.Content = *content;
    data.Error = readNotice(r, "error");
    data.Base = std::move(*base);
    Render(
        w, 200,
        [&](html::Builder& b) { views::FileEdit(b, Cfg, User(r), *repo, branch, path, data); },
        content->size());
}

// Every refusal of a save shows the form again with what was sent, since the text typed into
// it may be a whole file's edit; its one copy is the one the commit is made from.
void Server::editFile(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const auto& ctx = r.Context();
    const std::string branch = refParam(r, "ref");
    const std::string path = refParam(r, "*");
    if (!Git.IsBranch(ctx, repo->Name, branch)) return http::Error(w, "Not found", 404);
    // No file has such a path, and the form's own address would leave the repository's pages.
    if (!gitcmd::PlainPath(path)) return http::Error(w, "Not found", 404);
    if (!readForm(w, r)) return;

    const auto [name, email] = committer();
    auto message = commitMessage(r);
    gitcmd::FileChange change{path,
                              trimmedFormValue(r, "new_path"),
                              normalizeLineEnds(r.FormValueView("content")),
                              std::move(message.text),
                              name,
                              email};
    if (change.Path.empty()) change.Path = path;
    const std::string base = r.FormValue("base");
    views::FileFormData data;
    data.Path = change.Path;
    data.Content = change.Content;
    data.Base = base;
    auto again = [&](int status, std::string error) {
        data.Message = change.Message;
        data.Error = std::move(error);
        Render(
            w, status,
            [&](html::Builder& b) { views::FileEdit(b, Cfg, User(r), *repo, branch, path, data); },
            change.Content.size());
    };
    // The path written is checked even when it is the URL's own: it need not exist yet.
    if (!usablePath(change.Path)) return again(200, "Invalid file path.");
    if (!message.refusal.empty()) return again(400, message.refusal);
    if (change.Message.empty()) {
        change.Message = change.Path == path
                             ? "Edited " + BasePath(path)
                             : "Rename " + BasePath(path) + " to " + BasePath(change.Path);
    }

    auto commit = Git.EditFile(ctx, repo->Name, branch, base, change);
    if (commit) return redirectTo(w, r, "/" + repo->Name + "/commit/" + *commit);
    const Error& err = commit.error();
    if (const auto* stale = err.As<gitcmd::StaleError>()) {
        data.Base = stale->Tip;
        data.Stale = true;
        return again(409, staleNotice(branch) + "Saving again overwrites that change.");
    }
    if (Is(err, gitcmd::ErrAlreadyExists)) {
        return again(409, "A file already exists at " + change.Path + ".");
    }
    const int status = gitStatusCode(err);
    if (status >= 500) noteFailure(err);
    again(status, writeFailMessage(err, "Failed to save file"));
}

void Server::newFilePage(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string ref = refParam(r, "ref");
    // A form whose save could only be refused is not offered: files are made on a branch, and
    // only a repository without any takes a new branch's name.
    const auto& ctx = r.Context();
    if (!Git.IsBranch(ctx, repo->Name, ref) &&
        !Git.Branches(ctx, repo->Name).value_or(std::vector<std::string>{}).empty()) {
        return http::Error(w, "Not found", 404);
    }
    views::FileFormData data;
    data.Error = readNotice(r, "error");
    Render(w, 200, [&](html::Builder& b) {
        views::NewFileForm(b, Cfg, User(r), *repo, ref, queryValue(r, "dir"), data);
    });
}

// As a save, every refusal shows the form again with what was sent.
void Server::createFile(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const auto& ctx = r.Context();
    const std::string ref = refParam(r, "ref");
    if (!readForm(w, r)) return;

    const auto [name, email] = committer();
    auto message = commitMessage(r);
    // As an edit stores it: the first unchanged save of the file must not rewrite every line.
    gitcmd::FileChange change{"",
                              trimmedFormValue(r, "path"),
                              normalizeLineEnds(r.FormValueView("content")),
                              std::move(message.text),
                              name,
                              email};
    views::FileFormData data;
    data.Path = change.Path;
    data.Content = change.Content;
    data.Message = change.Message;
    auto again = [&](int status, std::string error) {
        data.Error = std::move(error);
        Render(
            w, status,
            [&](html::Builder& b) { views::NewFileForm(b, Cfg, User(r), *repo, ref, "", data); },
            change.Content.size());
    };
    if (!usablePath(change.Path)) return again(200, "Invalid file path.");
    if (!message.refusal.empty()) return again(400, message.refusal);
    if (change.Message.empty()) change.Message = "Add " + change.Path;
    // Without any branch (no commits yet) the save makes the first commit of the ref's branch,
    // so the ref must then pass as a new branch's name.
    auto branches = Git.Branches(ctx, repo->Name).value_or(std::vector<std::string>{});
    if (branches.empty()) {
        if (!validRefName(ref)) return again(200, "Invalid branch name.");
    } else if (!Git.IsBranch(ctx, repo->Name, ref)) {
        return again(200, "Can only create files on a branch.");
    }

    auto commit = Git.EditFile(ctx, repo->Name, ref, "", change);
    if (commit) return redirectTo(w, r, "/" + repo->Name + "/commit/" + *commit);
    const Error& err = commit.error();
    if (Is(err, gitcmd::ErrAlreadyExists)) {
        return again(409, "A file already exists at " + change.Path + ".");
    }
    if (auto shadowed = shadowedRefMessage(err, ref); !shadowed.empty()) {
        return again(409, shadowed);
    }
    const int status = gitStatusCode(err);
    if (status >= 500) noteFailure(err);
    again(status, writeFailMessage(err, "Failed to create file."));
}

void Server::deleteFile(http::ResponseWriter& w, http::Request& r) {
    auto repo = adminRepo(w, r);
    if (!repo) return;
    const std::string branch = refParam(r, "ref");
    const std::string path = refParam(r, "*");
    // Neither names a file, and the way back to the file page would leave the repository's.
    if (!gitcmd::PlainRefName(branch) || !gitcmd::PlainPath(path)) {
        return http::Error(w, "No such file on this branch", 404);
    }
    if (!readForm(w, r)) return;

    auto message = commitMessage(r);
    if (!message.refusal.empty()) {
        return backTo(w, r, fileURL(*repo, "/blob/", branch, path), "error", message.refusal);
    }
    if (message.text.empty()) message.text = "Delete " + path;
    const std::string base = r.FormValue("base");
    const auto [name, email] = committer();

    auto commit =
        Git.DeleteFile(r.Context(), repo->Name, branch, base, path, message.text, name, email);
    if (commit) return redirectTo(w, r, "/" + repo->Name + "/commit/" + *commit);
    if (Is(commit.error(), gitcmd::ErrNotFound)) {
        return http::Error(w, "No such file on this branch", 404);
    }
    if (commit.error().As<gitcmd::StaleError>()) {
        return renderBlob(
            w, r, *repo, 409,
            staleNotice(branch) + "The current version is shown below. Delete again to remove it.");
    }
    backTo(w, r, fileURL(*repo, "/blob/", branch, path), "error",
           writeFailMessage(commit.error(), "Failed to delete file."));
}

}  // namespace vq::web
