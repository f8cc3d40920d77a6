// The sign-in and registration pages.
#pragma once

#include <string_view>

#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// Whether the pages offer passkeys: not where they can only fail.
enum class Passkeys { offered, refused };

// The sign-in page. `next` is a target already found safe to return to after signing in, or
// empty; with no error it also tells the visitor why they were sent here. `username` is the
// name a refused sign-in was sent with.
void Login(html::Builder& b, const config::Config& cfg, Passkeys passkeys, std::string_view error,
           std::string_view next, std::string_view username = {});

enum class RegisterState {
    form,       // the registration form
    submitted,  // the notice that a queued account waits for approval
};

// What a refused registration was sent with, shown again; never its passwords.
struct RegisterTyped {
    std::string_view username;
    std::string_view application;
};

// The registration page. `question` is the configured admission question, possibly empty.
void Register(html::Builder& b, const config::Config& cfg, Passkeys passkeys,
              std::string_view error, std::string_view question, RegisterState state,
              RegisterTyped typed = {});

}  // namespace vq::web::views
