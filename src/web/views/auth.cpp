/*
 * Writes the sign-in and registration pages into the caller's builder. Login and Register each
 * give Layout a callback that draws a heading, at most one message, a form and a footer link,
 * unless the page is only a notice. Passkey support comes in two halves that have to go together:
 * a hidden section at the end of the form and a module script after the container, both written
 * under the same Passkeys::offered test. Nothing is kept between calls, so a refused form is shown
 * again only from what the parameters carry.
 */
#include "web/views/auth.hpp"

#include <utility>

#include "config/config.hpp"
#include "web/views/layout.hpp"

namespace vq::web::views {
namespace {

// Hidden until the page script finds the browser able to use passkeys. It follows the
// password form's button, so the keyboard reaches the fields first.
void passkeySection(html::Builder& b, std::string_view buttonID, std::string_view label) {
    // The guard keeps the div open until the function returns, so all that follows lands inside
    // it. The inner braces close the divider before the button is written.
    auto section = b.Scoped("div", {{"id", "passkey-section"}, {"style", "display:none"}});
    {
        auto divider = b.Scoped("div", {{"class", "auth-divider"}});
        b.Element("span", "or");
    }
    // The explicit "button" type matters: inside a form a button submits by default, and a click
    // would then post the password form instead of being left to the script.
    b.Element("button",
              {{"id", buttonID}, {"class", "btn btn-secondary btn-block"}, {"type", "button"}},
              label);
    // Hidden by its own style, so revealing the section does not reveal an empty error line with
    // it.
    b.Element("p", {{"id", "passkey-error"}, {"style", "display:none"}});
}

// `prompt` has to end in its own space, as "Don't have an account? " does, because nothing is
// written between it and the link.
void footer(html::Builder& b, std::string_view prompt, std::string_view href,
            std::string_view link) {
    auto p = b.Scoped("p", {{"class", "auth-footer"}});
    b.Text(prompt);
    b.Element("a", {{"href", href}}, link);
}

// `typed.application` is shown only when there is a question; with an empty `question` the form
// has no field for it.
void registerForm(html::Builder& b, const config::Config& cfg, Passkeys passkeys,
                  std::string_view question, RegisterTyped typed) {
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", "/register"}, {"class", "auth-form"}});
    {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"for", "username"}}, "Username");
        // maxlength counts characters while the limit is in bytes. The two agree for a username
        // because the pattern admits ASCII only.
        b.Open("input", {{"id", "username"},
                         {"name", "username"},
                         {"type", "text"},
                         html::Attr::NonEmpty("value", typed.username),
                         {"required", true},
                         {"autofocus", true},
                         {"autocomplete", "username"},
                         {"maxlength", cfg.MaxUsernameBytes},
                         // The hyphen escaped: browsers compile the pattern in the v mode,
                         // where a bare "-" at the end of a class is a syntax error and the
                         // whole pattern is dropped.
                         {"pattern", "[a-zA-Z0-9_\\-]+"},
                         {"title", "Letters, numbers, hyphens and underscores only"}});
    }
    if (!question.empty()) {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"for", "application"}}, question);
        // A textarea has no value attribute, so the earlier answer goes in as the element's
        // content.
        b.Element("textarea",
                  {{"id", "application"},
                   {"name", "application"},
                   {"rows", "4"},
                   {"required", true},
                   {"placeholder", "Your answer..."}},
                  typed.application);
    }
    // Not required: the passkey button must work with both left empty.
    for (auto [id, label] :
         {std::pair{"password", "Password"}, std::pair{"password2", "Confirm password"}}) {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"for", id}}, label);
        // Browsers apply minlength only to a field that holds something: 7 typed characters block
        // the submit, 8 pass, and so does an empty field.
        b.Open("input", {{"id", id},
                         {"name", id},
                         {"type", "password"},
                         {"autocomplete", "new-password"},
                         {"minlength", "8"},
                         {"maxlength", cfg.MaxPasswordBytes}});
    }
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary btn-block"}},
              "Register with password");
    // Still inside the form, since the form's guard lives until the function returns.
    if (passkeys == Passkeys::offered) {
        passkeySection(b, "passkey-register-btn", "Register with passkey");
    }
}

// Both fields are required here, unlike the passwords of the registration form. Only the username
// is filled in again after a refusal.
void loginForm(html::Builder& b, Passkeys passkeys, std::string_view next,
               std::string_view username) {
    auto form =
        b.Scoped("form", {{"method", "POST"}, {"action", "/login"}, {"class", "auth-form"}});
    // The form's action is fixed, so the return target has to travel as a field or it would be
    // lost with the post.
    if (!next.empty()) b.Open("input", {{"type", "hidden"}, {"name", "next"}, {"value", next}});
    {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"for", "username"}}, "Username");
        b.Open("input", {{"id", "username"},
                         {"name", "username"},
                         {"type", "text"},
                         html::Attr::NonEmpty("value", username),
                         {"required", true},
                         {"autofocus", true},
                         {"autocomplete", "username"}});
    }
    {
        auto group = b.Scoped("div", {{"class", "form-group"}});
        b.Element("label", {{"for", "password"}}, "Password");
        b.Open("input", {{"id", "password"},
                         {"name", "password"},
                         {"type", "password"},
                         {"required", true},
                         {"autocomplete", "current-password"}});
    }
    b.Element("button", {{"type", "submit"}, {"class", "btn btn-primary btn-block"}},
              "Sign in with password");
    if (passkeys == Passkeys::offered) passkeySection(b, "passkey-btn", "Sign in with passkey");
}

}  // namespace

void Login(html::Builder& b, const config::Config& cfg, Passkeys passkeys, std::string_view error,
           std::string_view next, std::string_view username) {
    // The callback captures the parameters by reference, so it relies on Layout running it before
    // returning. The null argument is the user: the page is drawn as for a visitor who is not
    // signed in.
    Layout(b, "Sign in", nullptr, &cfg, [&](html::Builder& page) {
        ContentStart(page);
        {
            auto container = page.Scoped("div", {{"class", "auth-container"}});
            page.Element("h1", {{"class", "page-title"}}, "Sign in");
            // An error wins over the notice. After a wrong password on the way to `next`, the
            // visitor sees only the error, yet `next` still goes into the form, so the following
            // attempt keeps its target.
            if (!error.empty()) {
                page.Element("p", {{"class", "form-error"}}, error);
            } else if (!next.empty()) {
                // The round trip of an action that wants a fresh sign-in.
                page.Element("p", {{"class", "form-success"}}, "Please sign in again to continue.");
            }
            loginForm(page, passkeys, next, username);
            footer(page, "Don't have an account? ", "/register", "Register");
        }
        // Written after the container has closed. A module script is deferred by the browser, so
        // the passkey elements are in the page by the time it runs.
        if (passkeys == Passkeys::offered) {
            page.Element("script", {{"type", "module"}, {"src", "/assets/passkey-login.js"}});
        }
    });
}

// In the submitted state `error`, `question` and `typed` are not looked at.
void Register(html::Builder& b, const config::Config& cfg, Passkeys passkeys,
              std::string_view error, std::string_view question, RegisterState state,
              RegisterTyped typed) {
    Layout(b, "Register", nullptr, &cfg, [&](html::Builder& page) {
        ContentStart(page);
        {
            auto container = page.Scoped("div", {{"class", "auth-container"}});
            page.Element("h1", {{"class", "page-title"}}, "Create account");
            if (state == RegisterState::submitted) {
                page.Element("p", {{"class", "form-success"}},
                             "Your account has been submitted for review. You will be able to log "
                             "in once an admin approves it.");
                footer(page, "Already have an account? ", "/login", "Sign in");
                // Leaves only the callback: the guard closes the container on the way out, Layout
                // goes on with the page, and the passkey script is skipped because there is no
                // form for it to work on.
                return;
            }
            if (!error.empty()) page.Element("p", {{"class", "form-error"}}, error);
            registerForm(page, cfg, passkeys, question, typed);
            footer(page, "Already have an account? ", "/login", "Sign in");
        }
        if (passkeys == Passkeys::offered) {
            page.Element("script", {{"type", "module"}, {"src", "/assets/passkey-register.js"}});
        }
    });
}

}  // namespace vq::web::views
