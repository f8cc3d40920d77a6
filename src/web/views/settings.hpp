// The settings page of the signed-in person, with the administrator's cards at its foot.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "db/repos.hpp"
#include "db/users.hpp"
#include "html/html.hpp"

namespace vq::config {
struct Config;
}

namespace vq::web::views {

// What the page shows besides the account itself.
struct SettingsPageData {
    std::string Theme;    // the theme cookie's value, "auto" when there is none
    std::string Success;  // a success code, looked up in settingsSuccessMessages
    std::string Error;    // an error text shown as it stands
    std::string Reauth;   // the sign-in address when the session is not recent, else empty
    std::vector<db::PendingUser> Pending;
    std::vector<db::RepoCounts> Missing;
    // What a refused SSH key form was sent with, shown in it again.
    std::string KeyName;
    std::string PublicKey;
    // The name a refused account creation was sent with; never its password.
    std::string NewUsername;
    // Why passkeys cannot be added here, said in place of the button; empty when they can.
    std::string PasskeysRefused;
};

// The message of each success code the settings and administration actions send.
extern const std::map<std::string, std::string, std::less<>> settingsSuccessMessages;

// The whole page.
void Settings(html::Builder& b, const config::Config& cfg, const db::SessionUser& user,
              bool hasPassword, const std::vector<db::Passkey>& passkeys,
              const std::vector<db::SSHKey>& keys, const SettingsPageData& data);

// One choice of the theme form, checked when `value` is exactly `current`.
void themeOption(html::Builder& b, std::string_view value, std::string_view label,
                 std::string_view current);

// The administrator's cards.
void registrationQueue(html::Builder& b, const std::vector<db::PendingUser>& pending);
void missingRepoList(html::Builder& b, const std::vector<db::RepoCounts>& missing);
// `newUsername` fills the creation form's name.
void userManagement(html::Builder& b, std::string_view newUsername = {});

}  // namespace vq::web::views
