// The release pages: the list of a repository's releases, the new-release form and one
// release with its downloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/releases.hpp"
#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// One row of the list. Both notes fields are empty for a release without notes.
struct ReleaseListItem {
    db::Release Release;
    int64_t AssetCount = 0;
    std::string NotesPlain;
    html::TrustedHTML NotesHTML;
    // The tag as the badge links it (gitcmd::TagRev); empty without a tag.
    std::string TagRev;
};

// One generated archive in the release's "source" directory.
struct SourceArchive {
    std::string Format;  // "zip", "tar.gz" or "tar.zst"
    std::string Filename;
    int64_t Size = 0;
};

// What a refused form is shown again with; the texts untrimmed, as typed.
struct ReleaseFormValues {
    bool CreateTag = false;
    std::string TagName;
    std::string Revision;
    std::string Title;
    std::string Notes;
    bool IncludeSourceCode = false;
};

// "asset" for one, "assets" otherwise.
std::string_view assetWord(int64_t count);

void ReleaseList(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                 const db::Repo& repo, const std::vector<ReleaseListItem>& items, int64_t page,
                 int64_t pages, std::string_view pattern);

// The notes block of a list row: in full, or collapsed behind a toggle when long.
void releaseNotes(html::Builder& b, const ReleaseListItem& item);

// The form; without values it opens with the default branch as the revision and the tag
// fields hidden. `message` shows above it when not empty.
void NewRelease(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                const db::Repo& repo, std::string_view message,
                const std::optional<ReleaseFormValues>& values);

void ReleaseDetail(html::Builder& b, const config::Config& cfg, const db::SessionUser* viewer,
                   const db::Repo& repo, const db::Release& release, std::string_view tagRev,
                   const html::TrustedHTML& notesHTML, const std::vector<db::ReleaseAsset>& assets,
                   const std::vector<SourceArchive>& archives);

}  // namespace vq::web::views
