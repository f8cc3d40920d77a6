/*
 * Renders a collapsed help card from three constant tables and fixed text; the repository name in
 * the badge snippet is the one part that varies. ciHelp writes the card from top to bottom and
 * hands each table to ciDefList, which turns it into a definition list. An element opened with
 * Scoped stays open until its variable leaves scope, so the bare braces decide what nests in what.
 */
#include "web/views/ci_help.hpp"

#include <string>

namespace vq::web::views {

// What every step finds in its environment; the registry address is set last there too.
const std::vector<CiDef> ciPredefinedVariables = {
    {"CI", "always true"},
    {"CI_PIPELINE_ID", "numeric run ID"},
    {"CI_COMMIT_SHA", "full commit hash"},
    {"CI_COMMIT_SHORT_SHA", "first 8 chars"},
    {"CI_COMMIT_BRANCH", "branch name (empty for tags)"},
    {"CI_COMMIT_TAG", "tag name (empty for branches)"},
    {"CI_COMMIT_REF_NAME", "branch or tag name"},
    {"CI_TRIGGER_SOURCE", "push \u00b7 tag \u00b7 manual"},
    {"CI_REPO_NAME", "repository name"},
    {"CI_SERVER_URL", "Vellumquire base URL"},
    {"CI_REGISTRY", "registry address of this repository's images"},
};

// The pairs hold views, not strings, so an entry must point at text that outlives the table, as
// these literals do.
const std::vector<CiDef> ciStepOptions = {
    {"run_sh", "shell command to run"},
    {"run_if", "skip the step unless this exits 0"},
    {"always", "run even after an earlier step failed"},
    {"warn_on_fail", "step warns instead of failing; the run reports warning"},
    {"clear", "re-extract a clean checkout before the step"},
    {"build_image", "build a Containerfile in a VM and push it to this repository's registry"},
    {"timeout", "per-step timeout in seconds"},
};

const std::vector<CiDef> ciArtifactTypes = {
    {"publish_file", "copy file as-is"}, {"publish_tar", ".tar archive"},
    {"publish_gzip", ".tar.gz archive"}, {"publish_zstd", ".tar.zst archive"},
    {"publish_zip", ".zip archive"},
};

// The pair {"CI", "always true"} becomes a `dt` with CI in `code`, then a `dd`; an empty table
// leaves an empty `dl`.
void ciDefList(html::Builder& b, std::span<const CiDef> defs) {
    auto list = b.Scoped("dl", {{"class", "ci-help-vars"}});
    for (const auto& [name, description] : defs) {
        {
            // Its own block ends the `dt` here; otherwise the `dd` would land inside it.
            auto term = b.Scoped("dt");
            b.Element("code", name);
        }
        b.Element("dd", description);
    }
}

void ciHelp(html::Builder& b, const db::Repo& repo) {
    auto card = b.Scoped("details", {{"class", "form-card ci-help"}});
    {
        // A closed `details` still shows its summary, so the title and the download link are there
        // without opening the card.
        auto summary = b.Scoped("summary", {{"class", "ci-help-summary"}});
        b.Element("span", "How to define a pipeline file");
        // `download` saves the file under the name the pipeline needs, which differs from the one
        // in the address.
        b.Element("a",
                  {{"href", "/assets/vellumquire-ci-template.toml"},
                   {"download", ".vellumquire-ci.toml"},
                   {"class", "btn btn-sm btn-secondary ci-help-download"}},
                  "Download template");
    }
    auto body = b.Scoped("div", {{"class", "ci-help-body"}});
    {
        auto desc = b.Scoped("p", {{"class", "ci-help-desc"}});
        b.Text("Add ");
        b.Element("code", ".vellumquire-ci.toml");
        b.Text(" to your repository root. Each ");
        b.Element("code", "[[steps]]");
        b.Text(" entry is a step, executed in file order, and needs a ");
        b.Element("code", "name");
        b.Text(". Other tables: ");
        b.Element("code", "[on]");
        b.Text(" (triggers), ");
        b.Element("code", "[variables]");
        b.Text(" (user-overridable inputs) and ");
        b.Element("code", "[[copy]]");
        b.Text(" (files taken from another image, like ");
        b.Element("code", "COPY --from");
        b.Text(").");
    }
    auto sections = b.Scoped("div", {{"class", "ci-help-sections"}});
    {
        // This block ends the first section so that the next is its sibling; that one runs to the
        // end of the function and takes in the badge, step options and artifact types.
        auto section = b.Scoped("div", {{"class", "ci-help-section"}});
        b.Element("h4", {{"class", "ci-help-section-title"}}, "Predefined variables");
        ciDefList(b, ciPredefinedVariables);
    }
    auto section = b.Scoped("div", {{"class", "ci-help-section"}});
    b.Element("h4", {{"class", "ci-help-section-title"}}, "Status badge");
    b.Element("p", {{"class", "ci-help-badge-desc"}}, "Embed in your README:");
    // For a repository named demo this reads ![pipeline](/demo/ci/badge.svg), a path from the site
    // root without a host.
    b.Element("code", {{"class", "ci-help-badge-code"}},
              "![pipeline](/" + repo.Name + "/ci/badge.svg)");
    const std::string_view spaced = "margin-top: var(--space-4)";
    b.Element("h4", {{"class", "ci-help-section-title"}, {"style", spaced}}, "Step options");
    ciDefList(b, ciStepOptions);
    b.Element("h4", {{"class", "ci-help-section-title"}, {"style", spaced}}, "Artifact types");
    ciDefList(b, ciArtifactTypes);
}

}  // namespace vq::web::views
