/*
 * Builds the account settings page as a column of cards, each written by its own function straight
 * into one html::Builder. Settings is the entry point: it lays out the page, turns the success
 * code into a message, then calls the card functions in display order, adding the administrator's
 * cards only for an administrator. Nothing is stored or changed here; each form posts to its own
 * address, and the outcome comes back through SettingsPageData. Elements opened with Scoped close
 * when their variable goes out of scope, so the bare blocks in these functions decide which
 * elements are siblings and which are nested.
 */
#include "web/views/settings.hpp"

#include <fmt/format.h>

#include "config/config.hpp"
#include "util/format.hpp"
#include "web/views/avatar.hpp"
#include "web/views/layout.hpp"
#include "web/views/text.hpp"

namespace vq::web::views {

// Keyed by the short code an action reports, so only text from this table reaches the page as a
// success message. A new action needs an entry here, since Settings shows nothing for a code it
// cannot find. The transparent comparator std::less<> lets find take a string_view without
// building a string. The extern declaration in the header gives this const object external
// linkage.
const std::map<std::string, std::string, std::less<>> settingsSuccessMessages = {
    {"password", "Password updated."},
    {"password_removed", "Password removed."},
    {"passkey_revoked", "Passkey revoked."},
    {"theme", "Theme preference saved."},
    {"user_created", "Account created."},
    {"user_deleted", "Account deleted."},
    {"user_reset", "Account reset. Passkeys and sessions were removed."},
    {"user_approved", "Account approved."},
    {"user_denied", "Account denied."},
    {"all_approved", "All pending accounts approved."},
    {"all_denied", "All pending accounts denied."},
    {"ssh_key_added", "SSH key added."},
    {"ssh_key_deleted", "SSH key removed."},
    {"repo_dropped", "Repository data dropped."},
    {"repos_dropped", "All missing repositories dropped."},
};

namespace {

// Shared by the two administrator lists for their one-line text when there is nothing to list.
constexpr std::string_view emptyStateStyle =
    "font-size: var(--text-sm); color: var(--color-text-muted); margin: 0";

// This and the next two functions pick the wording of the password card from the same flag, so the
// state line, the field label and the button must agree. Without a password they give "No password
// set.", "Password" and "Set password".
std::string_view passwordState(bool hasPassword) {
    return hasPassword ? "Password is set." : "No password set.";
}

std::string_view newPasswordLabel(bool hasPassword) {
    return hasPassword ? "New password" : "Password";
}

std::string_view passwordButtonLabel(bool hasPassword) {
    return hasPassword ? "Change password" : "Set password";
}

// Holds two separate forms, upload and removal, side by side in the actions element. The inner
// block ends the upload form before the removal form opens, because HTML does not allow a form
// inside a form.
void avatarCard(html::Builder& b, const db::SessionUser& user) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "Avatar");
    auto settings = b.Scoped("div", {{"class", "avatar-settings"}});
    Avatar(b, user.ID, user.AvatarVersion, 80);
    auto actions = b.Scoped("div", {{"class", "avatar-actions"}});
    {
        // The multipart encoding is what makes the browser send the file's bytes; with the default
        // encoding only the file name would arrive.
        auto form = b.Scoped("form", {{"method", "POST"},
                                      {"action", "/settings/avatar"},
                                      {"enctype", "multipart/form-data"}});
        {
            auto group = b.Scoped("div", {{"class", "form-group"}});
            // `accept` only narrows the file picker's offer and `required` only stops an empty
            // submission in the browser, so neither says anything certain about what the upload
            // address receives.
            b.Open("input", {{"type", "file"},
                             {"name", "avatar"},
                             {"accept", "image/*"},
                             {"class", "form-input"},
                             {"required", true}});
        }
        auto buttons = b.Scoped("div", {{"class", "form-actions"}});
        b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-primary"}},
                  "Upload avatar");
    }
    auto reset = b.Scoped(
        "form",
        {{"method", "POST"}, {"action", "/settings/avatar/delete"}, {"class", "inline-form"}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm"}}, "Remove avatar");
}

// The three radio buttons sit in an inner block so that their wrapper closes before the button row
// opens, while the form stays open around both until the function returns.
void appearanceCard(html::Builder& b, std::string_view theme) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "Appearance");
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", "/settings/theme"}});
    {
        auto options = b.Scoped("div", {{"class", "theme-options"}});
        themeOption(b, "auto", "Auto", theme);
        themeOption(b, "light", "Light", theme);
        themeOption(b, "dark", "Dark", theme);
    }
    auto actions = b.Scoped("div", {{"class", "form-actions"}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary"}}, "Save");
}

// The one id serves as the element's id, its posted field name and the label's target, so each
// call on the page needs a different id, and renaming one changes what the form posts. No value is
// ever written, so a refused password is not sent back to the browser.
void passwordInput(html::Builder& b, std::string_view id, std::string_view label,
                   std::string_view autocomplete, int64_t maxLength) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    b.Element("label", {{"class", "form-label"}, {"for", id}}, label);
    b.Open("input", {{"class", "form-input"},
                     {"type", "password"},
                     {"id", id},
                     {"name", id},
                     {"autocomplete", autocomplete},
                     {"maxlength", maxLength}});
}

// Writes the set-or-change form and, when the account can do without its password, a second form
// that removes it.
void passwordCard(html::Builder& b, const config::Config& cfg, bool hasPassword,
                  size_t passkeyCount, bool passkeysRefused) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "Password");
    b.Element("p", {{"class", "text-muted"}}, passwordState(hasPassword));
    {
        auto form = b.Scoped(
            "form",
            {{"method", "POST"}, {"action", "/settings/password"}, {"class", "settings-form"}});
        // The current password is asked for only when there is one: a first password takes two
        // fields, a change takes three. The autocomplete words tell password managers whether to
        // fill in the saved password or offer a new one.
        if (hasPassword) {
            passwordInput(b, "current_password", "Current password", "current-password",
                          cfg.MaxPasswordBytes);
        }
        passwordInput(b, "new_password", newPasswordLabel(hasPassword), "new-password",
                      cfg.MaxPasswordBytes);
        passwordInput(b, "confirm_password", "Confirm password", "new-password",
                      cfg.MaxPasswordBytes);
        auto actions = b.Scoped("div", {{"class", "form-actions"}});
        b.Element("button", {{"class", "btn btn-primary"}, {"type", "submit"}},
                  passwordButtonLabel(hasPassword));
    }
    // Removal is offered only when a password exists, at least one passkey is registered and
    // passkeys are not refused here, since a passkey is then the only sign-in left. With a
    // password and zero passkeys the card ends here; with a password and one usable passkey the
    // button follows.
    if (!hasPassword || passkeyCount == 0 || passkeysRefused) return;
    auto form = b.Scoped("form", {{"method", "POST"},
                                  {"action", "/settings/password/remove"},
                                  {"style", "margin-top: var(--space-4)"}});
    // The question travels in the data-confirm attribute and the form itself has no confirmation
    // step, unlike the details popups of the missing repository cards.
    b.Element("button",
              {{"class", "btn btn-danger btn-sm"},
               {"type", "submit"},
               {"data-confirm", "Remove password? You will need a passkey to sign in."}},
              "Remove password");
}

// One passkey with its own revoke form, which identifies the passkey by a hidden id. `lastMethod`
// is worked out once by passkeyCard and is the same for every row.
void passkeyRow(html::Builder& b, const db::Passkey& passkey, bool lastMethod) {
    auto item = b.Scoped("div", {{"class", "passkey-item"}});
    b.Element("span", {{"class", "passkey-date"}}, "Added " + util::FormatDate(passkey.CreatedAt));
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", "/settings/passkey/revoke"}});
    b.Open("input", {{"type", "hidden"}, {"name", "id"}, {"value", passkey.ID}});
    // The button stays visible but disabled, with the reason as its tooltip. As it is the form's
    // only submit button, the browser does not submit the form by the Enter key either.
    if (lastMethod) {
        b.Element("button",
                  {{"class", "btn btn-danger btn-sm"},
                   {"type", "submit"},
                   {"disabled", true},
                   {"title", "Register another auth method first"}},
                  "Revoke");
        return;
    }
    b.Element("button", {{"class", "btn btn-danger btn-sm"}, {"type", "submit"}}, "Revoke");
}

// Without a password, a single passkey gets a disabled button, while two passkeys can both be
// revoked; once one of them is gone, the next rendering disables the other. With a password set,
// even the only passkey can be revoked. SSH keys do not count as a way to sign in here.
void passkeyCard(html::Builder& b, bool hasPassword, const std::vector<db::Passkey>& passkeys,
                 std::string_view refused) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "Passkeys");
    // Revoking the only way left to sign in would lock the person out.
    const bool lastMethod = !hasPassword && passkeys.size() <= 1;
    // The list element is left out entirely when there are no passkeys, so no empty box appears
    // above the button.
    if (!passkeys.empty()) {
        auto list = b.Scoped("div", {{"class", "passkey-list"}});
        for (const auto& passkey : passkeys) passkeyRow(b, passkey, lastMethod);
    }
    // A button that could only fail is not offered; the passkeys there still revoke.
    if (!refused.empty()) {
        b.Element("p", {{"class", "text-muted"}}, refused);
        return;
    }
    {
        // Shown by the passkey script, so the button appears only where scripts run.
        auto section = b.Scoped("div", {{"id", "passkey-section"}, {"style", "display:none"}});
        b.Element("button",
                  {{"id", "add-passkey-btn"}, {"class", "btn btn-secondary"}, {"type", "button"}},
                  "Add passkey");
        b.Element("p", {{"id", "passkey-status"}, {"class", "text-muted"}});
    }
    // The counterpart of the hidden section above: browsers show this sentence only when scripting
    // is off, so a visitor sees either the button or the explanation.
    auto noscript = b.Scoped("noscript");
    b.Element("p", {{"class", "text-muted"}}, "Enable JavaScript to register or add passkeys.");
}

// Borrows the passkey list's classes for the row and the dates, so a style change to those affects
// both cards. Unlike passkeyRow it has no disabled state: the last key can be removed as well.
void sshKeyRow(html::Builder& b, const db::SSHKey& key) {
    auto item = b.Scoped("div", {{"class", "passkey-item"}});
    {
        auto info = b.Scoped("div", {{"class", "ssh-key-info"}});
        b.Element("span", {{"class", "ssh-key-name"}}, key.Name);
        b.Element("span", {{"class", "passkey-date ssh-key-fingerprint"}}, key.Fingerprint);
        b.Element("span", {{"class", "passkey-date"}}, "Added " + util::FormatDate(key.CreatedAt));
    }
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", "/settings/ssh-keys/delete"}});
    b.Open("input", {{"type", "hidden"}, {"name", "id"}, {"value", key.ID}});
    b.Element("button", {{"class", "btn btn-danger btn-sm"}, {"type", "submit"}}, "Remove");
}

// Lists the existing keys, then always shows the form for adding one. After a refused submission
// `data` carries the name and key text back into the fields, so the person can correct them
// instead of pasting again.
void sshKeyCard(html::Builder& b, const std::vector<db::SSHKey>& keys,
                const SettingsPageData& data) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "SSH Keys");
    if (!keys.empty()) {
        auto list = b.Scoped("div", {{"class", "passkey-list"}});
        for (const auto& key : keys) sshKeyRow(b, key);
    }
    auto form = b.Scoped("form", {{"method", "POST"},
                                  {"action", "/settings/ssh-keys"},
                                  {"class", "settings-form"},
                                  {"style", "margin-top: var(--space-4)"}});
    {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"class", "form-label"}, {"for", "ssh_key_name"}}, "Name");
        b.Open("input", {{"class", "form-input"},
                         {"type", "text"},
                         {"id", "ssh_key_name"},
                         {"name", "name"},
                         html::Attr::NonEmpty("value", data.KeyName),
                         {"placeholder", "e.g. My laptop"},
                         {"autocomplete", "off"}});
    }
    {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"class", "form-label"}, {"for", "ssh_public_key"}}, "Public key");
        // The earlier key text goes in as the element's content, because a textarea has no value
        // attribute in HTML.
        b.Element("textarea",
                  {{"class", "form-input form-textarea"},
                   {"id", "ssh_public_key"},
                   {"name", "public_key"},
                   {"placeholder", "ssh-ed25519 AAAA..."},
                   {"rows", "3"},
                   {"required", true}},
                  data.PublicKey);
    }
    auto actions = b.Scoped("div", {{"class", "form-actions"}});
    b.Element("button", {{"class", "btn btn-primary"}, {"type", "submit"}}, "Add SSH key");
}

// A form of the administrator's cards whose only content is one hidden id and a button.
void idForm(html::Builder& b, std::string_view action, int64_t id, std::string_view buttonClass,
            std::string_view label) {
    auto form = b.Scoped("form", {{"method", "POST"}, {"action", action}});
    b.Open("input", {{"type", "hidden"}, {"name", "id"}, {"value", id}});
    b.Element("button", {{"class", buttonClass}, {"type", "submit"}}, label);
}

// One waiting account with its accept and deny buttons. Each button has a form of its own because
// the two post to different addresses, both carrying the same user id.
void pendingItem(html::Builder& b, const db::PendingUser& user) {
    auto item = b.Scoped("li", {{"class", "queue-item"}});
    {
        auto meta = b.Scoped("div", {{"class", "queue-item-meta"}});
        {
            auto header = b.Scoped("div", {{"class", "queue-item-header"}});
            b.Element("strong", user.Username);
            b.Element("span", {{"class", "queue-item-date"}}, util::FormatDateTime(user.CreatedAt));
        }
        // The answer is optional in two ways, absent or present but empty, and both leave the
        // paragraph out. The presence test must come first, as the value is dereferenced right
        // after it.
        if (user.RegisterApplication && !user.RegisterApplication->empty()) {
            b.Element("p", {{"class", "queue-item-answer"}}, *user.RegisterApplication);
        }
    }
    auto actions = b.Scoped("div", {{"class", "queue-item-actions"}});
    idForm(b, "/admin/users/approve", user.ID, "btn btn-sm btn-primary", "Accept");
    idForm(b, "/admin/users/deny", user.ID, "btn btn-sm btn-danger", "Deny");
}

// Shows how many issues and patches would be lost next to the name, so the administrator can judge
// before dropping. The details element is the confirmation: the first button only opens the popup,
// and nothing is posted until the one inside it is pressed. This works without scripts.
void missingItem(html::Builder& b, const db::RepoCounts& repo) {
    auto item = b.Scoped("li", {{"class", "queue-item"}});
    {
        auto meta = b.Scoped("div", {{"class", "queue-item-meta"}});
        auto header = b.Scoped("div", {{"class", "queue-item-header"}});
        b.Element("strong", repo.Name);
        b.Element("span", {{"class", "queue-item-date"}},
                  countLabel(repo.Issues, "issue", "issues") + ", " +
                      countLabel(repo.Patches, "patch", "patches"));
    }
    auto actions = b.Scoped("div", {{"class", "queue-item-actions"}});
    auto details = b.Scoped("details", {{"class", "confirm-details"}});
    b.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Drop");
    auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
    // The name is passed as a format argument, not as part of the format string, so braces in it
    // are not read as placeholders.
    b.Text(fmt::format("Delete all data of {}?", repo.Name));
    auto form = b.Scoped(
        "form", {{"method", "POST"}, {"action", "/admin/repos/drop"}, {"class", "inline-form"}});
    b.Open("input", {{"type", "hidden"}, {"name", "id"}, {"value", repo.ID}});
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-danger"}}, "Yes, drop");
}

// Takes the id and the posted name separately because userManagement puts three forms on one page
// that all post a "username" field. Their ids, new_username, reset_username and del_username, must
// differ for each label to find its own input. Passwords are passed without a value, so they are
// never filled in again.
void accountInput(html::Builder& b, std::string_view id, std::string_view name,
                  std::string_view label, std::string_view type, std::string_view autocomplete,
                  std::string_view value = {}) {
    auto group = b.Scoped("div", {{"class", "form-group"}});
    b.Element("label", {{"class", "form-label"}, {"for", id}}, label);
    b.Open("input", {{"class", "form-input"},
                     {"type", type},
                     {"id", id},
                     {"name", name},
                     html::Attr::NonEmpty("value", value),
                     {"autocomplete", autocomplete}});
}

// Leaves the form open on return, unlike the Scoped forms elsewhere. The caller adds its inputs
// and the submit row, then must call b.Close(); without it the next heading and form would land
// inside this one.
void accountForm(html::Builder& b, std::string_view action) {
    b.Open("form", {{"method", "POST"},
                    {"action", action},
                    {"class", "settings-form"},
                    {"style", "margin-top: var(--space-4)"}});
}

// The button row closes itself on return, so the form is again the innermost open element when the
// caller closes it.
void accountSubmit(html::Builder& b, std::string_view buttonClass, std::string_view label) {
    auto actions = b.Scoped("div", {{"class", "form-actions"}});
    b.Element("button", {{"class", buttonClass}, {"type", "submit"}}, label);
}

}  // namespace

// The comparison is exact, so at most one of the three choices is marked: "dark" checks the third,
// while an unknown or differently cased value checks none. The shared name "theme" makes the
// browser treat the buttons as one group.
void themeOption(html::Builder& b, std::string_view value, std::string_view label,
                 std::string_view current) {
    auto option = b.Scoped("label", {{"class", "theme-option"}});
    b.Open("input",
           {{"type", "radio"}, {"name", "theme"}, {"value", value}, {"checked", value == current}});
    b.Text(label);
}

// An empty queue gives only a sentence and no bulk buttons, so "Accept all" and "Deny all" never
// appear without someone to act on.
void registrationQueue(html::Builder& b, const std::vector<db::PendingUser>& pending) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "Registration queue");
    if (pending.empty()) {
        b.Element("p", {{"style", emptyStateStyle}}, "No pending registrations.");
        return;
    }
    auto body = b.Scoped("div");
    {
        auto bulk = b.Scoped("div", {{"class", "queue-bulk-actions"}});
        {
            // The inner block closes the approve form before the deny form opens, which keeps them
            // siblings within the bulk row. Neither form sends any ids, so what they act on is
            // settled when the request arrives and not by the list shown here.
            auto form =
                b.Scoped("form", {{"method", "POST"}, {"action", "/admin/users/approve-all"}});
            b.Element("button", {{"class", "btn btn-sm btn-primary"}, {"type", "submit"}},
                      "Accept all");
        }
        auto form = b.Scoped("form", {{"method", "POST"}, {"action", "/admin/users/deny-all"}});
        b.Element("button", {{"class", "btn btn-sm btn-danger"}, {"type", "submit"}}, "Deny all");
    }
    auto list = b.Scoped("ul", {{"class", "queue-list"}});
    for (const auto& user : pending) pendingItem(b, user);
}

// Lists repositories whose data is still stored but whose git directory is gone. Dropping one or
// all of them goes through a popup, and the list carries an extra class since its rows hold popups
// too.
void missingRepoList(html::Builder& b, const std::vector<db::RepoCounts>& missing) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "Missing repositories");
    if (missing.empty()) {
        b.Element("p", {{"style", emptyStateStyle}},
                  "Every repository has its git directory on disk.");
        return;
    }
    auto body = b.Scoped("div");
    b.Element("p", {{"class", "text-muted"}},
              "These repositories have no git directory on disk. Put the directory back to "
              "restore them, or drop their data.");
    {
        auto bulk = b.Scoped("div", {{"class", "queue-bulk-actions"}});
        auto details = b.Scoped("details", {{"class", "confirm-details"}});
        b.Element("summary", {{"class", "btn btn-sm btn-danger"}}, "Drop all");
        auto popup = b.Scoped("div", {{"class", "confirm-popup"}});
        b.Text("Delete the issues, patches, releases, and CI runs of every missing repository?");
        // Sends no ids, unlike the form of a single row, so it is not tied to the rows this page
        // happened to show.
        auto form = b.Scoped(
            "form",
            {{"method", "POST"}, {"action", "/admin/repos/drop-all"}, {"class", "inline-form"}});
        b.Element("button", {{"type", "submit"}, {"class", "btn btn-sm btn-danger"}},
                  "Yes, drop all");
    }
    auto list = b.Scoped("ul", {{"class", "queue-list queue-list-popups"}});
    for (const auto& repo : missing) missingItem(b, repo);
}

// Three independent forms that name the account by typed text, not by a hidden id. Only the
// creation form gets a name back after a refusal; the reset and delete forms start empty. Each
// accountForm needs its matching b.Close() before the next heading.
void userManagement(html::Builder& b, std::string_view newUsername) {
    auto card = b.Scoped("div", {{"class", "form-card"}});
    b.Element("h2", {{"class", "section-title"}}, "User Management");

    b.Element("h3", "Create account");
    accountForm(b, "/admin/users");
    accountInput(b, "new_username", "username", "Username", "text", "off", newUsername);
    accountInput(b, "new_user_password", "password", "Password", "password", "new-password");
    accountSubmit(b, "btn btn-primary", "Create account");
    b.Close();

    b.Element("h3", {{"style", "margin-top: var(--space-6)"}}, "Reset account");
    b.Element("p", {{"class", "text-muted"}},
              "Sets a new password and removes all passkeys and sessions of the user.");
    accountForm(b, "/admin/users/reset");
    accountInput(b, "reset_username", "username", "Username", "text", "off");
    accountInput(b, "reset_password", "password", "New password", "password", "new-password");
    accountSubmit(b, "btn btn-danger", "Reset account");
    b.Close();

    b.Element("h3", {{"style", "margin-top: var(--space-6)"}}, "Delete account");
    accountForm(b, "/admin/users/delete");
    accountInput(b, "del_username", "username", "Username", "text", "off");
    accountSubmit(b, "btn btn-danger", "Delete account");
    b.Close();
}

void Settings(html::Builder& b, const config::Config& cfg, const db::SessionUser& user,
              bool hasPassword, const std::vector<db::Passkey>& passkeys,
              const std::vector<db::SSHKey>& keys, const SettingsPageData& data) {
    // The callback captures everything by reference, including the page data, so it has to run
    // before Settings returns.
    Layout(b, "Settings", &user, &cfg, [&](html::Builder& page) {
        ContentStart(page);
        {
            auto container = page.Scoped("div", {{"class", "container container-narrow"}});
            page.Element("h1", {{"class", "page-title"}}, "Settings");
            // A known code such as "theme" shows "Theme preference saved."; any other text shows
            // nothing and is not echoed. The error below is tested separately, so both can appear
            // at once.
            if (auto message = settingsSuccessMessages.find(data.Success);
                message != settingsSuccessMessages.end()) {
                page.Element("p", {{"class", "form-success"}}, message->second);
            }
            if (!data.Error.empty()) page.Element("p", {{"class", "form-error"}}, data.Error);
            avatarCard(page, user);
            appearanceCard(page, data.Theme);
            // This is only a notice: the password and passkey cards below are written in full
            // whether or not the session is recent.
            if (!data.Reauth.empty()) {
                auto notice = page.Scoped("p", {{"class", "text-muted"}});
                page.Text("Changing passwords or passkeys needs a recent sign-in. ");
                page.Element("a", {{"href", data.Reauth}}, "Sign in again");
            }
            // passwordCard needs to know only whether passkeys are refused, while passkeyCard gets
            // the text itself because it displays the reason.
            passwordCard(page, cfg, hasPassword, passkeys.size(), !data.PasskeysRefused.empty());
            passkeyCard(page, hasPassword, passkeys, data.PasskeysRefused);
            sshKeyCard(page, keys, data);
            // `Pending`, `Missing` and `NewUsername` are read only in this branch, so for anyone
            // else they can stay empty without changing the page.
            if (user.IsAdmin) {
                registrationQueue(page, data.Pending);
                missingRepoList(page, data.Missing);
                userManagement(page, data.NewUsername);
            }
        }
        // Follows the same condition as passkeyCard, which writes the add button only when nothing
        // is refused; the two must change together, or the script would load without its button or
        // the button would stay hidden. A module script runs after the document is parsed, so the
        // elements exist by then.
        if (data.PasskeysRefused.empty()) {
            page.Element("script", {{"type", "module"}, {"src", "/assets/passkey-settings.js"}});
        }
    });
}

}  // namespace vq::web::views
