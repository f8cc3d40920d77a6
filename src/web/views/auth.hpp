// The sign-in and registration pages.
#pragma once

#include <string_view>

#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// The sign-in page. `next` is a target already found safe to return to after signing in, or
// empty; with no error it also tells the visitor why they were sent here.
void Login(html::Builder& b, const config::Config& cfg, std::string_view error,
           std::string_view next);

enum class RegisterState {
    form,       // the registration form
    submitted,  // the notice that a queued account waits for approval
};

// The registration page. `question` is the configured admission question, possibly empty.
void Register(html::Builder& b, const config::Config& cfg, std::string_view error,
              std::string_view question, RegisterState state);

}  // namespace vq::web::views
