// The pieces of the settings actions that are easier to pin down in process: SSH key reading,
// the id field, the redirects and the theme cookie; and the settings page with the
// administrator's cards as built HTML.
#include "web/settings.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "config/config.hpp"
#include "http/request.hpp"
#include "support/text.hpp"
#include "web/fixture.hpp"
#include "web/views/settings.hpp"
#include "web/views/text.hpp"

namespace vq::web {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An Ed25519 key made by ssh-keygen and the print `ssh-keygen -lf` shows for it.
const std::string kEd25519Blob =
    "AAAAC3NzaC1lZDI1NTE5AAAAIKY6+5zI2o2L5CF2JtcW/HSVuFiaphyNxoFZI6OOBHQA";
// A SHA-256 digest has 32 bytes, which base64 writes in 43 characters once the closing = is left
// off, as ssh-keygen does.
const std::string kEd25519Print = "SHA256:FBi/Lm3h3OqJBNXLFXjoMjntXp2nvnhgSsi0prPCQCo";

TEST(SSHKeyFingerprint, ReadsTheLineAndChecksTheBlobAgainstItsType) {
    // The print covers the key blob alone, so the variants below, with a comment or other spacing,
    // must give the same result.
    EXPECT_EQ(sshKeyFingerprint("ssh-ed25519 " + kEd25519Blob).value(), kEd25519Print);
    EXPECT_EQ(sshKeyFingerprint("ssh-ed25519 " + kEd25519Blob + " me@host with spaces").value(),
              kEd25519Print);
    // Any run of blanks and tabs separates the fields, not just a single blank.
    EXPECT_EQ(sshKeyFingerprint("ssh-ed25519  \t" + kEd25519Blob + "\tcomment").value(),
              kEd25519Print);

    auto blob = base64::Decode(kEd25519Blob).value();
    // Fields in a key blob are a four-byte length followed by that many bytes. Four zero bytes
    // therefore read as one more, empty field, so the blob is well formed up to the end of the key
    // and must be refused for what follows it.
    const std::string trailing = base64::Encode(blob + std::string(4, '\0'));
    const std::string relabelled = [&] {
        // The same bytes, claiming in the blob to be another type of equal name length.
        std::string other = blob;
        // Offset 4 skips the length in front of the type name. The name is 11 bytes and so is its
        // replacement, so the length stays correct and only the comparison with the type on the
        // line can catch the change.
        other.replace(4, 11, "ssh-ed25518");
        return base64::Encode(other);
    }();
    // Each line breaks one rule: a missing blob, an empty one, cut base64, a second line, bytes
    // after the key, and a type on the line that differs from the one in the blob.
    for (const std::string& line : {
             std::string("ssh-ed25519"),
             std::string("ssh-ed25519 "),
             "ssh-ed25519 " + kEd25519Blob.substr(0, kEd25519Blob.size() - 1),  // not base64
             "ssh-ed25519 " + kEd25519Blob + "\nssh-ed25519 " + kEd25519Blob,
             "ssh-ed25519 " + trailing,
             "ssh-ed25519 " + relabelled,
             "ssh-rsa " + kEd25519Blob,
             "no-such-type " + kEd25519Blob,
         }) {
        // Bad input comes back as an empty result to test for, not as an exception.
        EXPECT_FALSE(sshKeyFingerprint(line)) << line;
    }
}

// Supplies posted forms for calling the actions directly, without going through the router.
class Actions : public testing::WebTest {
protected:
    // The content type is what makes the body count as form fields. The body is taken as it is, so
    // a caller has to percent-encode it, and the target may carry a query of its own.
    std::unique_ptr<http::Request> form(std::string_view target, std::string body) {
        auto r = http::Request::Make("POST", target, std::move(body));
        r->header.Set("Content-Type", "application/x-www-form-urlencoded");
        return r;
    }
};

// %2B7 decodes to "+7" and is accepted, while %201 decodes to " 1" and is refused, as no blank is
// skipped. 9223372036854775807 is the largest signed 64-bit value; one more must give no id rather
// than wrap round. Negative numbers are read too, so a caller cannot take a result to be positive.
// Of two fields with the same name the first counts.
TEST_F(Actions, FormIDReadsASigned64BitDecimal) {
    struct Case {
        std::string body;
        std::optional<int64_t> id;
    } cases[] = {
        {"id=42", 42},
        {"id=%2B7", 7},
        {"id=-3", -3},
        {"id=9223372036854775807", INT64_MAX},
        {"id=9223372036854775808", std::nullopt},
        {"id=", std::nullopt},
        {"", std::nullopt},
        {"id=1.5", std::nullopt},
        {"id=%201", std::nullopt},
        {"id=abc", std::nullopt},
        {"id=7&id=8", 7},
    };
    for (const auto& c : cases) {
        auto r = form("/x", c.body);
        auto id = formID(*r, "id");
        // Turns the result into a plain optional, so that a refused id compares equal to nullopt.
        EXPECT_EQ(id ? std::optional(*id) : std::nullopt, c.id) << c.body;
    }
    // The query is read when the body lacks the field.
    auto r = form("/x?id=5", "");
    // The fallback 0 differs from the expected 5, so an id that was not found fails here.
    EXPECT_EQ(formID(*r, "id").value_or(0), 5);
}

TEST_F(Actions, RedirectsAndTheThemeCookie) {
    auto r = form("/settings/x", "");
    http::ResponseRecorder error;
    // The message travels in the query, so the ampersand must become %26 or the text after it
    // would be read as another parameter. The percent sign becomes %25 for the same reason: it
    // must not start an escape.
    server->settingsError(error, *r, "Bad <thing> & more, 100%");
    EXPECT_EQ(error.code(), 302);
    EXPECT_EQ(vq::testing::WithoutMAC(error.sentHeader().Get("Location")),
              "/settings?error=Bad%20%3Cthing%3E%20%26%20more%2C%20100%25");
    // The path in next is encoded as %2Fsettings, so that it stays one parameter value.
    EXPECT_EQ(reauthURL, "/login?next=%2Fsettings");

    cfg.PublicHTTPS = true;
    auto theme = form("/settings/theme", "theme=light");
    http::ResponseRecorder w;
    server->setTheme(w, *theme);
    EXPECT_EQ(w.code(), 302);
    // Success is sent as the short code "theme" and not as a sentence; the page turns such codes
    // into text. Errors are sent as the text itself.
    EXPECT_EQ(vq::testing::WithoutMAC(w.sentHeader().Get("Location")), "/settings?success=theme");
    // 31536000 seconds are 365 days. Unlike the session cookie this one has no HttpOnly, so
    // scripts on the page can read it.
    EXPECT_EQ(w.sentHeader().Get("Set-Cookie"),
              "theme=light; Path=/; Max-Age=31536000; Secure; SameSite=Lax");
}

// The caller passes both forms because a plural such as "patches" cannot be made by adding an s.
// The singular is used for exactly 1; zero and negative numbers, -1 included, take the plural.
TEST(CountLabel, SingularOnlyForOne) {
    EXPECT_EQ(views::countLabel(1, "issue", "issues"), "1 issue");
    EXPECT_EQ(views::countLabel(0, "issue", "issues"), "0 issues");
    EXPECT_EQ(views::countLabel(2, "patch", "patches"), "2 patches");
    EXPECT_EQ(views::countLabel(-1, "patch", "patches"), "-1 patches");
}

// Builds the page straight from its members, with no server or database. A test changes the
// members and calls render() again, and what it set earlier stays in force until it is changed.
class Page : public ::testing::Test {
protected:
    Page() {
        // Appears as the maxlength of the password fields.
        cfg.MaxPasswordBytes = 1024;
        user.ID = 7;
        user.Username = "alice";
        // Appears as v=3 in the avatar's address, so a new picture gets a new address and is not
        // served from a cache.
        user.AvatarVersion = 3;
        data.Theme = "auto";
    }

    // Starts a fresh builder on each call, so one render leaves nothing behind in the next.
    std::string render(bool hasPassword) {
        html::Builder b;
        views::Settings(b, cfg, user, hasPassword, passkeys, keys, data);
        return b.Take();
    }

    // Sets just the id, which goes into the revoke form, and the time, of which the page shows the
    // date part.
    static db::Passkey passkey(int64_t id) {
        db::Passkey p;
        p.ID = id;
        p.CreatedAt = "2024-03-05T10:00:00.000Z";
        return p;
    }

    config::Config cfg;
    db::SessionUser user;
    std::vector<db::Passkey> passkeys;
    std::vector<db::SSHKey> keys;
    views::SettingsPageData data;
};

// The rule behind the cases is that an account must keep one way to sign in. The password can be
// removed only when there is a passkey, and a single passkey can be revoked only when there is a
// password.
TEST_F(Page, PasswordCardByAccount) {
    // Ends before the card's closing tag on purpose. A test appends either that tag or the removal
    // form followed by it, and so proves what does or does not stand between them.
    const std::string withPassword =
        "<div class=\"form-card\"><h2 class=\"section-title\">Password</h2>"
        "<p class=\"text-muted\">Password is set.</p>"
        "<form method=\"POST\" action=\"/settings/password\" class=\"settings-form\">"
        "<div class=\"form-group\"><label class=\"form-label\" for=\"current_password\">Current "
        "password</label><input class=\"form-input\" type=\"password\" id=\"current_password\" "
        "name=\"current_password\" autocomplete=\"current-password\" maxlength=\"1024\"></div>"
        "<div class=\"form-group\"><label class=\"form-label\" for=\"new_password\">New "
        "password</label><input class=\"form-input\" type=\"password\" id=\"new_password\" "
        "name=\"new_password\" autocomplete=\"new-password\" maxlength=\"1024\"></div>"
        "<div class=\"form-group\"><label class=\"form-label\" for=\"confirm_password\">Confirm "
        "password</label><input class=\"form-input\" type=\"password\" id=\"confirm_password\" "
        "name=\"confirm_password\" autocomplete=\"new-password\" maxlength=\"1024\"></div>"
        "<div class=\"form-actions\"><button class=\"btn btn-primary\" type=\"submit\">Change "
        "password</button></div></form>";
    const std::string removeForm =
        "<form method=\"POST\" action=\"/settings/password/remove\" style=\"margin-top: "
        "var(--space-4)\"><button class=\"btn btn-danger btn-sm\" type=\"submit\" "
        "data-confirm=\"Remove password? You will need a passkey to sign in.\">Remove "
        "password</button></form>";

    // A password and no passkey: no list and no way to remove the password.
    auto page = render(true);
    EXPECT_THAT(page, HasSubstr(withPassword + "</div>"));
    EXPECT_THAT(page, Not(HasSubstr("passkey-list")));

    passkeys = {passkey(1), passkey(2)};
    page = render(true);
    EXPECT_THAT(page, HasSubstr(withPassword + removeForm + "</div>"));
    // With a password left to sign in with, none of the passkeys is locked.
    EXPECT_THAT(page, Not(HasSubstr("disabled")));

    // No password and one passkey: the last way in cannot be revoked.
    passkeys = {passkey(1)};
    page = render(false);
    EXPECT_THAT(page, HasSubstr("<p class=\"text-muted\">No password set.</p>"));
    // There is no old password to ask for, so the form has the new one only, under the plain label
    // "Password".
    EXPECT_THAT(page, Not(HasSubstr("current_password")));
    EXPECT_THAT(page, HasSubstr("for=\"new_password\">Password</label>"));
    EXPECT_THAT(page, HasSubstr(">Set password</button>"));
    EXPECT_THAT(page, Not(HasSubstr("/settings/password/remove")));
    // The button is shown but disabled, and its title tells the user what to do first.
    EXPECT_THAT(page,
                HasSubstr("<div class=\"passkey-list\"><div class=\"passkey-item\"><span "
                          "class=\"passkey-date\">Added 2024-03-05</span><form method=\"POST\" "
                          "action=\"/settings/passkey/revoke\"><input type=\"hidden\" name=\"id\" "
                          "value=\"1\"><button class=\"btn btn-danger btn-sm\" type=\"submit\" "
                          "disabled title=\"Register another auth method first\">Revoke</button>"
                          "</form></div></div>"));

    passkeys = {passkey(1), passkey(2)};
    // Either passkey may go now, since the other one remains.
    EXPECT_THAT(render(false), Not(HasSubstr("disabled")));
}

TEST_F(Page, MessagesThemeNoticeAndKeys) {
    // Success holds a code that the page looks up, while Error holds the text to show. The error
    // can therefore contain markup and must come out escaped.
    data.Success = "ssh_key_added";
    data.Error = "<b>bad</b>";
    data.Theme = "dark";
    // The link is shown because this is not empty; clearing it further down removes the notice.
    data.Reauth = "/login?next=%2Fsettings";
    db::SSHKey key;
    key.ID = 9;
    key.Name = "<laptop>";
    key.Fingerprint = "SHA256:abc";
    key.CreatedAt = "2024-03-05T10:00:00.000Z";
    keys = {key};
    auto page = render(true);

    const auto success = page.find("<p class=\"form-success\">SSH key added.</p>");
    const auto error = page.find("<p class=\"form-error\">&lt;b&gt;bad&lt;/b&gt;</p>");
    // The order check alone would pass if the error were missing, because npos is the largest
    // size_t.
    ASSERT_NE(success, std::string::npos);
    ASSERT_NE(error, std::string::npos);
    EXPECT_LT(success, error);

    EXPECT_THAT(page, HasSubstr("<label class=\"theme-option\"><input type=\"radio\" "
                                "name=\"theme\" value=\"dark\" checked>Dark</label>"));
    // The bracket directly after the value proves that this option is not checked.
    EXPECT_THAT(page, HasSubstr("value=\"auto\">Auto</label>"));
    const auto appearance = page.find("Appearance");
    const auto notice = page.find(
        "<p class=\"text-muted\">Changing passwords or passkeys needs a recent sign-in. <a "
        "href=\"/login?next=%2Fsettings\">Sign in again</a></p>");
    const auto password = page.find(">Password</h2>");
    EXPECT_LT(appearance, notice);
    // Together with the line above this also proves the notice exists: a missing one would be
    // npos, which is not less than the position of the password heading.
    EXPECT_LT(notice, password);

    // Key rows reuse the passkey row's class. The name is free text and is escaped, and the
    // removal form sends the id, not the name.
    EXPECT_THAT(page,
                HasSubstr("<div class=\"passkey-item\"><div class=\"ssh-key-info\"><span "
                          "class=\"ssh-key-name\">&lt;laptop&gt;</span><span "
                          "class=\"passkey-date ssh-key-fingerprint\">SHA256:abc</span><span "
                          "class=\"passkey-date\">Added 2024-03-05</span></div><form "
                          "method=\"POST\" action=\"/settings/ssh-keys/delete\"><input "
                          "type=\"hidden\" name=\"id\" value=\"9\"><button class=\"btn "
                          "btn-danger btn-sm\" type=\"submit\">Remove</button></form></div>"));
    // Made of the user's id 7 and avatar version 3 from the fixture.
    EXPECT_THAT(page, HasSubstr("srcset=\"/avatars/7.png?v=3\""));
    EXPECT_THAT(page, HasSubstr("<script type=\"module\" src=\"/assets/passkey-settings.js\">"));
    // The user is not an administrator here, so the administration cards must be absent.
    EXPECT_THAT(page, Not(HasSubstr("Registration queue")));

    // An unknown code shows nothing at all; it is not echoed, so a made-up query value cannot put
    // text on the page.
    data.Success = "no-such-code";
    data.Error.clear();
    data.Reauth.clear();
    page = render(true);
    EXPECT_THAT(page, Not(HasSubstr("form-success")));
    EXPECT_THAT(page, Not(HasSubstr("form-error")));
    EXPECT_THAT(page, Not(HasSubstr("Sign in again")));
}

TEST_F(Page, AdministratorCards) {
    user.IsAdmin = true;
    // With nothing pending and nothing missing, each card stays and says so in a sentence instead
    // of showing an empty list.
    auto page = render(true);
    EXPECT_THAT(page, HasSubstr("<div class=\"form-card\"><h2 class=\"section-title\">"
                                "Registration queue</h2><p style=\"font-size: var(--text-sm); "
                                "color: var(--color-text-muted); margin: 0\">No pending "
                                "registrations.</p></div>"));
    EXPECT_THAT(page, HasSubstr("Every repository has its git directory on disk.</p></div>"));

    // The two registrations differ in their answer: dave's holds markup and must be escaped, while
    // erin's is empty and must leave out the paragraph, so that her header is followed directly by
    // the closing tags.
    data.Pending = {{.ID = 4,
                     .Username = "dave",
                     .RegisterApplication = "<i>hi</i>",
                     .CreatedAt = "2024-03-05T14:07:09.000Z"},
                    {.ID = 5,
                     .Username = "erin",
                     .RegisterApplication = "",
                     .CreatedAt = "2024-03-04T00:00:00.000Z"}};
    // One issue and two patches call for the singular and the plural in the same line, "1 issue, 2
    // patches".
    data.Missing = {{.ID = 11, .Name = "a<b", .Issues = 1, .Patches = 2}};
    page = render(true);
    // The time is rewritten for reading: 2024-03-05T14:07:09.000Z becomes 2024-03-05 14:07:09 UTC.
    // Accept and Deny are separate forms that carry the same id.
    EXPECT_THAT(
        page,
        HasSubstr(
            "<ul class=\"queue-list\"><li class=\"queue-item\"><div class=\"queue-item-meta\"><div "
            "class=\"queue-item-header\"><strong>dave</strong><span class=\"queue-item-date\">"
            "2024-03-05 14:07:09 UTC</span></div><p class=\"queue-item-answer\">&lt;i&gt;hi&lt;/"
            "i&gt;</p></div><div class=\"queue-item-actions\"><form method=\"POST\" "
            "action=\"/admin/users/approve\"><input type=\"hidden\" name=\"id\" value=\"4\">"
            "<button class=\"btn btn-sm btn-primary\" type=\"submit\">Accept</button></form>"
            "<form method=\"POST\" action=\"/admin/users/deny\"><input type=\"hidden\" "
            "name=\"id\" value=\"4\"><button class=\"btn btn-sm btn-danger\" "
            "type=\"submit\">Deny</button></form></div></li><li class=\"queue-item\"><div "
            "class=\"queue-item-meta\"><div class=\"queue-item-header\"><strong>erin</strong>"
            "<span class=\"queue-item-date\">2024-03-04 00:00:00 UTC</span></div></div>"));
    EXPECT_THAT(page, HasSubstr("action=\"/admin/users/approve-all\"><button class=\"btn btn-sm "
                                "btn-primary\" type=\"submit\">Accept all</button>"));
    // Dropping takes two steps without any script: the details element opens a question, and only
    // the form inside it sends the request. The repository is named in the question and identified
    // by its id, 11, in the form.
    EXPECT_THAT(
        page,
        HasSubstr("<li class=\"queue-item\"><div class=\"queue-item-meta\"><div "
                  "class=\"queue-item-header\"><strong>a&lt;b</strong><span "
                  "class=\"queue-item-date\">1 issue, 2 patches</span></div></div><div "
                  "class=\"queue-item-actions\"><details class=\"confirm-details\"><summary "
                  "class=\"btn btn-sm btn-danger\">Drop</summary><div class=\"confirm-popup\">"
                  "Delete all data of a&lt;b?<form method=\"POST\" action=\"/admin/repos/drop\" "
                  "class=\"inline-form\"><input type=\"hidden\" name=\"id\" value=\"11\"><button "
                  "type=\"submit\" class=\"btn btn-sm btn-danger\">Yes, drop</button></form>"
                  "</div></details></div></li></ul>"));
    EXPECT_THAT(page, HasSubstr("Delete the issues, patches, releases, and CI runs of every "
                                "missing repository?<form method=\"POST\" "
                                "action=\"/admin/repos/drop-all\" class=\"inline-form\">"));

    // The cards have a fixed order: the user's own SSH keys first, then the registration queue,
    // the missing repositories and the user management.
    const auto queue = page.find("Registration queue");
    const auto missing = page.find("Missing repositories");
    const auto management = page.find("User Management");
    EXPECT_LT(page.find("SSH Keys"), queue);
    EXPECT_LT(queue, missing);
    EXPECT_LT(missing, management);
    // The reset form takes a typed username, unlike the queue forms, which send the id of the row
    // they stand in.
    EXPECT_THAT(page,
                HasSubstr("<form method=\"POST\" action=\"/admin/users/reset\" "
                          "class=\"settings-form\" style=\"margin-top: var(--space-4)\">"
                          "<div class=\"form-group\"><label class=\"form-label\" "
                          "for=\"reset_username\">Username</label><input class=\"form-input\" "
                          "type=\"text\" id=\"reset_username\" name=\"username\" "
                          "autocomplete=\"off\"></div>"));
}

}  // namespace
}  // namespace vq::web
