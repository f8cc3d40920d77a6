// The pages that edit a file and create one in the browser.
#pragma once

#include <string>
#include <string_view>

#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// What a file form shows, on first display and when a refused save shows it again.
struct FileFormData {
    // The path field as last submitted; empty shows the file's own path (edit) or the
    // directory's prefill (new file).
    std::string Path;
    // The file's text, held by the caller: it may be as large as a request body.
    std::string_view Content;
    std::string Message;
    // Shown above the form when not empty.
    std::string Error;
    // The commit the edit is based on (edit page only).
    std::string Base;
    // The error is the stale-file conflict, so it links to the current version (edit page only).
    bool Stale = false;
};

// GET /{repo}/edit/{branch}/{path}.
void FileEdit(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
              const db::Repo& repo, std::string_view branch, std::string_view path,
              const FileFormData& data);

// GET /{repo}/new-file/{ref}; `dir` prefills the path field when the form has no path yet.
void NewFileForm(html::Builder& b, const config::Config& cfg, const db::SessionUser* user,
                 const db::Repo& repo, std::string_view ref, std::string_view dir,
                 const FileFormData& data);

}  // namespace vq::web::views
