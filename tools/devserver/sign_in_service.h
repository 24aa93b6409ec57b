// The sign-in part of the development service: accounts with passwords, one session per sign-in
// bound to the device id sent with it, access tokens, e-mail codes, the desktop (browser) sign-in
// with its website pages, sign-out, devices, security, password change and recovery, and the web
// hand-off. E-mail codes are written to the log, since nothing is mailed. With a state file the
// accounts and sessions outlive a restart.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/time.h"
#include "support/http_server.h"

namespace parlino::devserver {

struct SignInSettings {
  std::string email;     // the development account
  std::string password;  // its password
  // A session of the development account that exists from the start (refresh token, device id).
  std::optional<std::pair<std::string, std::string>> seeded_session;
  std::optional<std::filesystem::path> state_file;
  std::function<void(const std::string&)> log;  // codes and notices
  // The development account, when the service makes it, is new until its first browser sign-in
  // finishes: that sign-in answers `new_user` true, so the application's course meets it.
  bool new_account = false;
};

class SignInService {
 public:
  static constexpr std::chrono::minutes kDesktopLoginLifetime{10};
  static constexpr std::chrono::minutes kCodeLifetime{10};

  // Reads the state file when there is one; a file that cannot be read fails.
  [[nodiscard]] static Result<std::shared_ptr<SignInService>> create(SignInSettings settings);

  // The answer when the request's path is one of this service's; none otherwise.
  std::optional<test::Reply> answer(const test::RecordedRequest& request);
  // The account key (trimmed lower-case e-mail) of a request that carries a live access token.
  std::optional<std::string> account_of(const test::RecordedRequest& request) const;
  // Approves the pending desktop sign-in `request_id` for the account `email` (created when it does
  // not exist); answers the callback link the website sends the browser to.
  [[nodiscard]] Result<std::string> approve(std::string_view request_id, std::string_view email);

  explicit SignInService(SignInSettings settings);

 private:
  struct Account {
    std::string id;
    std::string email;
    std::optional<std::string> password;  // SHA-256 hex of the password
    std::optional<std::string> password_updated_at;
    bool signed_in_before = false;  // a sign-in finished: a browser sign-in is no longer a new account's
  };
  struct Session {
    std::string account;  // account key (trimmed lower-case e-mail)
    std::string device_id;
    std::string device_name;
    std::string platform;
    std::string created_at;
  };
  struct Challenge {
    std::string account;  // account key, or the address for a new account
    std::string email;
    std::string code;
    SystemTime expires_at;
    int attempts = 0;
  };
  struct DesktopLogin {
    std::string state;
    std::string code_challenge;
    std::string device_id;
    std::string device_name;
    std::string platform;
    SystemTime expires_at;
    std::string status = "pending";  // pending, approved, denied, redeemed
    std::string code;                // one-time code of an approval
    std::string account;
    bool new_user = false;
  };

  using Locked = std::unique_lock<std::mutex>;
  test::Reply route(const test::RecordedRequest& request, const std::string& path);
  test::Reply refresh(const nlohmann::json& body);
  test::Reply password_login(const nlohmann::json& body);
  test::Reply email_request(const nlohmann::json& body);
  test::Reply email_verify(const nlohmann::json& body);
  test::Reply desktop_start(const nlohmann::json& body);
  test::Reply desktop_redeem(const nlohmann::json& body);
  test::Reply desktop_poll(const nlohmann::json& body);
  test::Reply signed_in(const test::RecordedRequest& request, const std::string& path, const nlohmann::json& body);
  test::Reply desktop_page(const test::RecordedRequest& request);
  test::Reply desktop_form(const test::RecordedRequest& request);
  test::Reply login_page(const test::RecordedRequest& request);

  // Under the lock: the account of a key, its creation, a new session with its token pair.
  Account* find(const std::string& key);
  Account& create_account(const Locked&, std::string_view email);
  nlohmann::json issue_session(const Locked&, const std::string& account, const nlohmann::json& device);
  std::string new_access_token(const Locked&, const std::string& refresh_token);
  // The session of an authorised request, with its refresh token.
  std::optional<std::pair<std::string, Session>> session_of(const test::RecordedRequest& request) const;
  std::optional<std::string> approve_locked(const Locked&, DesktopLogin& login, std::string_view request_id,
                                            std::string_view email);
  void save(const Locked&) const;
  void note(const std::string& line) const;

  SignInSettings settings_;
  mutable std::mutex m_;
  std::map<std::string, Account> accounts_;      // by account key
  std::map<std::string, Session> sessions_;      // by refresh token
  std::map<std::string, std::pair<std::string, SystemTime>> access_;  // token -> refresh token, expiry
  std::map<std::string, Challenge> challenges_;  // e-mail sign-in, recovery and change codes by id
  std::map<std::string, DesktopLogin> desktop_;  // by request id
};

}  // namespace parlino::devserver
