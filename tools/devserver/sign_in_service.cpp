/*
 * Signs accounts in by password, e-mailed code or browser approval, and manages their sessions,
 * devices and passwords. Each way in ends in issue_session, which stores a session under its
 * refresh token and hands out a short-lived access token that points back to it. Later requests
 * follow that chain in reverse: bearer to refresh token to session to account. Accounts, sessions,
 * access tokens, code challenges and desktop logins share one mutex; helpers that take a Locked
 * argument expect it to be held already. Accounts and sessions go to the state file, the rest
 * lives in memory.
 */
#include "sign_in_service.h"

#include <openssl/rand.h>


#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "auth/browser_login/pkce.h"
#include "core/json.h"
#include "core/sha256.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "core/web_url.h"
#include "replies.h"
#include "state_file.h"

namespace parlino::devserver {

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Enforced by session_of; a client whose access token has run out gets a new one through refresh.
constexpr auto kAccessLifetime = 1h;
// Reported to the client as refresh_expires_at, counted anew from each sign-in or refresh.
constexpr auto kRefreshLifetime = 24h * 30;
constexpr std::size_t kMinPassword = 12;
constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kDevicesPrefix = "/v1/devices/";
constexpr std::string_view kCallback = "parlino://auth/callback";

// The text is twice as long as the byte count: 32 bytes give a 64-character token, 24 bytes a
// 48-character code. Without random bytes the process stops instead of handing out a predictable
// token.
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    fatal("no random bytes for a token");
  std::string out;
  // Read as unsigned so that a byte such as 0xff prints as "ff" and not as a negative number.
  for (unsigned char b : raw) out += fmt::format("{:02x}", b);
  return out;
}

std::string random_code() {
  unsigned char b[4];
  if (RAND_bytes(b, sizeof b) != 1) fatal("no random bytes for a code");
  // Four bytes become one big-endian number, of which the last six decimal digits are kept. Bytes
  // 00 0f 42 47 make 1000007, which leaves 7 and prints as "000007"; the zero padding keeps each
  // code six characters long.
  const std::uint32_t n = (std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3]) % 1000000;
  return fmt::format("{:06}", n);
}

// The account key of an address: trimmed, ASCII letters in lower case.
std::string key_of(std::string_view email) {
  std::string key(utf8::trim_whitespace(email));
  // Bytes outside A to Z stay as they are, so the UTF-8 sequences of other letters are not
  // damaged.
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Both kinds of quotes are replaced too, so the result fits inside an attribute value as well as
// in text. Going byte by byte is fine for UTF-8, whose multi-byte sequences contain no ASCII
// bytes.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title is escaped here but the body is inserted as markup, so callers must escape whatever
// request text they put into it. The doubled braces in the style rules are how fmt writes a single
// one.
test::Reply page(std::uint16_t status, std::string_view title, const std::string& body) {
  test::Reply reply;
  reply.status = status;
  reply.header("Content-Type", "text/html; charset=utf-8");
  reply.header("Cache-Control", "no-store");
  reply.body = fmt::format(
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>{0}</title>"
      "<style>body{{font-family:sans-serif;max-width:32rem;margin:3rem auto;padding:0 1rem}}"
      "form{{margin:1.5rem 0;display:grid;gap:.5rem}}input,button{{font-size:1rem;padding:.4rem}}</style>"
      "</head><body><h1>{0}</h1>{1}</body></html>",
      html_escape(title), body);
  return reply;
}

// Status 303 makes the browser fetch the location with GET after its form POST, so the form with
// the password is not sent on to the next address.
test::Reply see_other(const std::string& location) {
  test::Reply reply;
  reply.status = 303;
  reply.header("Location", location);
  reply.header("Cache-Control", "no-store");
  return reply;
}

// The first value wins when a name is repeated, because emplace leaves an existing key alone. A
// target without '?' gives an empty map.
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  for (auto& [k, v] : parse_form(std::string_view(target).substr(q + 1))) out.emplace(std::move(k), std::move(v));
  return out;
}

// As in query_of, the first of several fields with one name counts.
std::map<std::string, std::string> form_of(const std::string& body) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : parse_form(body)) out.emplace(std::move(k), std::move(v));
  return out;
}

// Accepts 20 to 256 characters of the URL-safe base64 alphabet. The loop variable is unsigned
// because isalnum is undefined for negative values, which a plain char can hold for non-ASCII
// bytes.
bool token_text(std::string_view s) {
  if (s.size() < 20 || s.size() > 256) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_') return false;
  return true;
}

// Only the value is escaped; the name has to be a plain literal.
std::string hidden(std::string_view name, std::string_view value) {
  return fmt::format("<input type=\"hidden\" name=\"{}\" value=\"{}\">", name, html_escape(value));
}

}  // namespace

// Just keeps the settings. create() does the loading and the seeding, so a service built directly
// has no accounts.
SignInService::SignInService(SignInSettings settings) : settings_(std::move(settings)) {}

// The order matters: the stored state is loaded first, then the development account and its seeded
// session are fitted into it, and the result is written back. Seeding first would let the loaded
// file overwrite the password from the settings.
Result<std::shared_ptr<SignInService>> SignInService::create(SignInSettings settings) {
  auto service = std::make_shared<SignInService>(std::move(settings));
  // Nobody else can reach the service yet; the lock is taken because create_account and save ask
  // for it as an argument.
  Locked lock(service->m_);
  const auto& path = service->settings_.state_file;
  const auto text = path ? PARLINO_TRY(read_state_file(*path)) : std::nullopt;
  if (text) {
    auto state = parse_json(*text);
    if (!state || !state->is_object())
      return fail(fmt::format("the state file {} cannot be read", path->string()));
    // A missing or wrongly typed field throws from at() or from the conversion. That fails the
    // whole start, so a half-loaded state is never written back over the file.
    try {
      // Absent and null both mean no value; save() writes null for an account without a password.
      const auto optional_text = [](const json& object, const char* key) -> std::optional<std::string> {
        auto it = object.find(key);
        if (it == object.end() || it->is_null()) return std::nullopt;
        return it->get<std::string>();
      };
      // The key is derived again from the address and is not stored. An entry without
      // signed_in_before counts as having signed in, so it is not reported as a new user.
      for (const auto& a : state->value("accounts", json::array()))
        service->accounts_[key_of(a.at("email").get<std::string>())] =
            Account{a.at("id"), a.at("email"), optional_text(a, "password_sha256"), optional_text(a, "password_updated_at"),
                    a.value("signed_in_before", true)};
      // Kept in a variable because items() only refers to the object; called on a temporary, it
      // would leave the loop reading a destroyed value.
      const json sessions = state->value("sessions", json::object());
      for (const auto& [token, s] : sessions.items())
        service->sessions_[token] = Session{s.at("account"), s.at("device_id"), s.at("device_name"), s.at("platform"),
                                            s.at("created_at")};
    } catch (const json::exception& e) {
      return fail(fmt::format("the state file {} cannot be read: {}", path->string(), e.what()));
    }
  }
  // The settings decide the development account's password at each start, even when the state file
  // holds a different one. The new_account setting matters only when the account is created here;
  // an account loaded from the file keeps its own flag.
  const std::string dev = key_of(service->settings_.email);
  if (!service->find(dev)) {
    Account& account = service->create_account(lock, service->settings_.email);
    account.password = sha256::hex(service->settings_.password);
    account.signed_in_before = !service->settings_.new_account;
  } else {
    service->accounts_[dev].password = sha256::hex(service->settings_.password);
  }
  // try_emplace leaves a loaded session with the same token untouched, including its creation time
  // and device.
  if (const auto& seeded = service->settings_.seeded_session)
    service->sessions_.try_emplace(seeded->first, Session{dev, seeded->second, "Development device", "linux",
                                                          format_rfc3339(wall_now())});
  service->save(lock);
  return service;
}

// No answer means the path belongs to someone else. An unknown path below one of these prefixes is
// still handled here and gets this service's own 401 or 404.
std::optional<test::Reply> SignInService::answer(const test::RecordedRequest& request) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  const bool ours = path.starts_with("/v1/auth/") || path == "/v1/me" || path == "/v1/devices" ||
                    path.starts_with(kDevicesPrefix) || path == "/account" || path.starts_with("/account/");
  if (!ours) return std::nullopt;
  return route(request, path);
}

// Website pages come first because their forms are URL-encoded and would fail the JSON check
// below. Then come the POST paths that work without a bearer token, and whatever remains goes to
// signed_in, which demands one. A new endpoint that must work before sign-in therefore has to be
// matched above that last call.
test::Reply SignInService::route(const test::RecordedRequest& request, const std::string& path) {
  const std::string& method = request.method;
  if (path == "/account/desktop-login") return method == "POST" ? desktop_form(request) : desktop_page(request);
  if (path == "/account/login") return login_page(request);
  if (path == "/account" || path == "/account/security")
    return page(200, "Parlino account",
                "<p>This is the account website of the Parlino development service. Password and device settings "
                "of the development account are managed from the application.</p>");
  json body = json::object();
  if (method == "POST") {
    // An empty body counts as {}, so calls such as logout can be posted without one.
    auto parsed = request.body.empty() ? Result<json>(json::object()) : parse_json(request.body);
    if (!parsed || !parsed->is_object()) return error_reply(400, "invalid_request", "the body must be a JSON object");
    body = std::move(*parsed);
  }
  if (method == "POST") {
    if (path == "/v1/auth/refresh") return refresh(body);
    if (path == "/v1/auth/password/login") return password_login(body);
    if (path == "/v1/auth/email/request") return email_request(body);
    if (path == "/v1/auth/email/verify") return email_verify(body);
    if (path == "/v1/auth/desktop-login/start") return desktop_start(body);
    if (path == "/v1/auth/desktop-login/redeem") return desktop_redeem(body);
    if (path == "/v1/auth/desktop-login/poll") return desktop_poll(body);
    // The answer looks the same whether or not the account exists. For an unknown address no
    // challenge is stored, so confirming that id later gives challenge_expired.
    if (path == "/v1/auth/password/recovery/request") {
      Locked lock(m_);
      const std::string id = Uuid::new_v4().to_string();
      const std::string key = key_of(text_member(body, "email"));
      if (find(key)) {
        Challenge c{key, text_member(body, "email"), random_code(), wall_now() + kCodeLifetime};
        note(fmt::format("password recovery code for {}: {} (challenge {})", c.email, c.code, id));
        challenges_[id] = std::move(c);
      }
      return test::Reply::json(200, json{{"challenge_id", id}, {"expires_at", format_rfc3339(wall_now() + kCodeLifetime)}}.dump());
    }
    // The challenge is erased only on success, so after a password that is too short the same code
    // can be sent again with a longer one.
    if (path == "/v1/auth/password/recovery/confirm") {
      Locked lock(m_);
      auto it = challenges_.find(text_member(body, "challenge_id"));
      if (it == challenges_.end() || it->second.expires_at <= wall_now() || !find(it->second.account))
        return error_reply(400, "challenge_expired", "request a new code");
      if (it->second.code != text_member(body, "code")) return error_reply(401, "invalid_code", "the code is wrong");
      const std::string password = text_member(body, "new_password");
      if (password.size() < kMinPassword) return error_reply(400, "password_too_short", "use at least 12 characters");
      // Not null: the same lookup was checked above and the lock has been held since.
      Account& account = *find(it->second.account);
      account.password = sha256::hex(password);
      account.password_updated_at = format_rfc3339(wall_now());
      challenges_.erase(it);
      save(lock);
      return test::Reply::json(200, json{{"password_reset", true}}.dump());
    }
  }
  return signed_in(request, path, body);
}

test::Reply SignInService::signed_in(const test::RecordedRequest& request, const std::string& path, const json& body) {
  const std::string& method = request.method;
  // session_of takes the mutex itself, so it has to run before this method locks it.
  auto current = session_of(request);
  if (!current) return error_reply(401, "authentication_required", "the access token is missing, unknown or expired");
  // These refer to copies held in current, so they stay usable after the branches below erase the
  // session from the map.
  const auto& [refresh_token, session] = *current;
  Locked lock(m_);
  Account* account = find(session.account);
  if (!account) return error_reply(401, "authentication_required", "the account no longer exists");
  if (path == "/v1/me" && method == "GET")
    return test::Reply::json(200, json{{"id", account->id}, {"email", account->email}}.dump());
  if (path == "/v1/auth/security" && method == "GET")
    return test::Reply::json(200, json{{"has_password", account->password.has_value()},
                                       {"password_updated_at", account->password_updated_at
                                                                   ? json(*account->password_updated_at)
                                                                   : json(nullptr)}}
                                      .dump());
  // Ends the caller's own session and also the one named by the refresh token in the body,
  // provided that it belongs to the same account. A body without a token still logs the caller
  // out.
  if (path == "/v1/auth/logout" && method == "POST") {
    const std::string named = text_member(body, "refresh_token");
    for (const std::string& token : {refresh_token, named}) {
      auto it = sessions_.find(token);
      if (it != sessions_.end() && it->second.account == session.account) sessions_.erase(it);
      std::erase_if(access_, [&](const auto& a) { return a.second.first == token; });
    }
    save(lock);
    return no_content();
  }
  if (path == "/v1/auth/logout/all" && method == "POST") {
    // Sessions go first: the next step finds the access tokens to drop by looking for those whose
    // session no longer exists.
    const auto ended = std::erase_if(sessions_, [&](const auto& s) { return s.second.account == session.account; });
    std::erase_if(access_, [&](const auto& a) { return !sessions_.contains(a.second.first); });
    save(lock);
    return test::Reply::json(200, json{{"signed_out_sessions", ended}}.dump());
  }
  if (path == "/v1/auth/web-handoff" && method == "POST") {
    const std::string destination = text_member(body, "destination");
    if (destination != "overview" && destination != "security")
      return error_reply(400, "invalid_destination", "unknown account page");
    return test::Reply::json(200, json{{"code", random_hex(24)}, {"expires_at", format_rfc3339(wall_now() + 1min)}}.dump());
  }
  // The code is tied to the signed-in account, and the confirm step compares that account again.
  // The session itself is not recorded, so another device of the same account may confirm.
  if (path == "/v1/auth/security/password/request" && method == "POST") {
    const std::string id = Uuid::new_v4().to_string();
    Challenge c{session.account, account->email, random_code(), wall_now() + kCodeLifetime};
    note(fmt::format("password change code for {}: {} (challenge {})", c.email, c.code, id));
    challenges_[id] = std::move(c);
    return test::Reply::json(200, json{{"challenge_id", id}, {"expires_at", format_rfc3339(wall_now() + kCodeLifetime)}}.dump());
  }
  if (path == "/v1/auth/security/password/confirm" && method == "POST") {
    // A challenge that belongs to another account gets the same answer as an expired one.
    auto it = challenges_.find(text_member(body, "challenge_id"));
    if (it == challenges_.end() || it->second.account != session.account || it->second.expires_at <= wall_now())
      return error_reply(400, "challenge_expired", "request a new code");
    if (it->second.code != text_member(body, "code")) return error_reply(401, "invalid_code", "the code is wrong");
    const std::string password = text_member(body, "new_password");
    if (password.size() < kMinPassword) return error_reply(400, "password_too_short", "use at least 12 characters");
    account->password = sha256::hex(password);
    account->password_updated_at = format_rfc3339(wall_now());
    challenges_.erase(it);
    // A new password ends every session of the account.
    std::erase_if(sessions_, [&](const auto& s) { return s.second.account == session.account; });
    std::erase_if(access_, [&](const auto& a) { return !sessions_.contains(a.second.first); });
    save(lock);
    return test::Reply::json(200, json{{"password_changed", true}}.dump());
  }
  if (path == "/v1/devices" && method == "GET") {
    // Grouped by device id because a device that signed in several times has several sessions. Two
    // sessions of one laptop make one entry, filled from the one visited last. The map also gives
    // the list a stable order by id.
    std::map<std::string, json> devices;
    for (const auto& [token, s] : sessions_) {
      if (s.account != session.account) continue;
      json& d = devices[s.device_id];
      d = json{{"id", s.device_id}, {"name", s.device_name}, {"platform", s.platform}, {"created_at", s.created_at},
               {"current", s.device_id == session.device_id}};
    }
    json list = json::array();
    for (auto& [id, d] : devices) list.push_back(std::move(d));
    return test::Reply::json(200, json{{"devices", std::move(list)}}.dump());
  }
  if (path.starts_with(kDevicesPrefix) && method == "DELETE") {
    // The id arrives percent-encoded in the path. Putting "x=" in front makes it a one-field form,
    // so the form parser does the decoding.
    const auto decoded = parse_form("x=" + path.substr(kDevicesPrefix.size()));
    const std::string device = decoded.empty() ? "" : decoded.front().second;
    // Ends all sessions the account has on that device, which may include the caller's own. The
    // count tells an unknown device, answered with 404, from a revoked one.
    const auto ended = std::erase_if(sessions_, [&](const auto& s) {
      return s.second.account == session.account && s.second.device_id == device;
    });
    if (ended == 0) return error_reply(404, "device_not_found", "no such device");
    std::erase_if(access_, [&](const auto& a) { return !sessions_.contains(a.second.first); });
    save(lock);
    return test::Reply::json(200, json{{"revoked", true}, {"id", device}}.dump());
  }
  return error_reply(404, "not_found", "no such resource");
}

// Gives the account key, the normalised address, and not the UUID that the client sees as the
// account's id.
std::optional<std::string> SignInService::account_of(const test::RecordedRequest& request) const {
  auto session = session_of(request);
  if (!session) return std::nullopt;
  return session->second.account;
}

// Needs two lookups: the access token leads to a refresh token, and that to the session. A token
// is refused from the very moment of its expiry, and also when its session has ended in the
// meantime. The pair is a copy, so the caller can use it without holding the lock.
std::optional<std::pair<std::string, SignInService::Session>> SignInService::session_of(
    const test::RecordedRequest& request) const {
  const std::string* header = request.header("Authorization");
  if (!header || !std::string_view(*header).starts_with(kBearerPrefix)) return std::nullopt;
  std::lock_guard lock(m_);
  auto it = access_.find(header->substr(kBearerPrefix.size()));
  if (it == access_.end() || wall_now() >= it->second.second) return std::nullopt;
  auto session = sessions_.find(it->second.first);
  if (session == sessions_.end()) return std::nullopt;
  return std::pair{session->first, session->second};
}

// Expects a key made by key_of and a caller that holds the mutex. The pointer leads into the map
// and must not be kept after the lock is released.
SignInService::Account* SignInService::find(const std::string& key) {
  auto it = accounts_.find(key);
  return it == accounts_.end() ? nullptr : &it->second;
}

// Replaces whatever is stored under the key with a fresh account and a new id, so callers first
// check that find() has nothing. The address keeps its letter case for display. Saving is left to
// the caller.
SignInService::Account& SignInService::create_account(const Locked&, std::string_view email) {
  Account& account = accounts_[key_of(email)];
  account = Account{Uuid::new_v4().to_string(), std::string(utf8::trim_whitespace(email)), std::nullopt, std::nullopt};
  return account;
}

std::string SignInService::new_access_token(const Locked&, const std::string& refresh_token) {
  const SystemTime now = wall_now();
  // Expired tokens are cleared whenever a new one is made, which keeps the map from growing
  // without a timer.
  std::erase_if(access_, [&](const auto& a) { return a.second.second <= now; });
  std::string token = random_hex(32);
  access_[token] = {refresh_token, now + kAccessLifetime};
  return token;
}

// Takes the account key and a JSON object with the device fields: the request body for direct
// sign-ins, or one put together from a desktop login. The account must exist already. The stored
// session, the signed_in_before flag and the save all happen here, so a sign-in path needs no save
// of its own afterwards.
json SignInService::issue_session(const Locked& lock, const std::string& account, const json& device) {
  const SystemTime now = wall_now();
  const std::string refresh_token = random_hex(32);
  sessions_[refresh_token] = Session{account, text_member(device, "device_id"), text_member(device, "device_name"),
                                     text_member(device, "platform"), format_rfc3339(now)};
  const std::string access = new_access_token(lock, refresh_token);
  if (Account* signed_in = find(account)) signed_in->signed_in_before = true;
  save(lock);
  return json{{"access_token", access},
              {"access_expires_at", format_rfc3339(now + kAccessLifetime)},
              {"refresh_token", refresh_token},
              {"refresh_expires_at", format_rfc3339(now + kRefreshLifetime)}};
}

// The refresh token counts only together with the device id it was issued to. Access tokens are
// not kept in the state file, so this is also how a client carries on after a restart; for the
// same reason nothing is saved here.
test::Reply SignInService::refresh(const json& body) {
  Locked lock(m_);
  const std::string token = text_member(body, "refresh_token");
  auto it = sessions_.find(token);
  if (it == sessions_.end() || it->second.device_id != text_member(body, "device_id"))
    return error_reply(401, "invalid_credentials", "unknown refresh token or device");
  const SystemTime now = wall_now();
  const std::string access = new_access_token(lock, token);
  // The session keeps its refresh token, so a client's session outlives restarts of either side.
  return test::Reply::json(200, json{{"access_token", access},
                                     {"access_expires_at", format_rfc3339(now + kAccessLifetime)},
                                     {"refresh_token", token},
                                     {"refresh_expires_at", format_rfc3339(now + kRefreshLifetime)}}
                                    .dump());
}

test::Reply SignInService::password_login(const json& body) {
  Locked lock(m_);
  Account* account = find(key_of(text_member(body, "email")));
  // An account created by e-mail code or on the desktop page has no password and cannot pass here.
  // All three cases give one answer, which does not tell whether the address is known.
  if (!account || !account->password || *account->password != sha256::hex(text_member(body, "password")))
    return error_reply(401, "invalid_credentials", "the e-mail address or the password is wrong");
  if (text_member(body, "device_id").empty()) return error_reply(400, "invalid_request", "device_id is required");
  return test::Reply::json(200, issue_session(lock, key_of(account->email), body).dump());
}

// An address without an account gets a challenge as well, since email_verify creates the account
// once the code is proven.
test::Reply SignInService::email_request(const json& body) {
  const std::string email(utf8::trim_whitespace(text_member(body, "email")));
  if (email.find('@') == std::string::npos) return error_reply(400, "invalid_email", "enter an e-mail address");
  Locked lock(m_);
  const std::string id = Uuid::new_v4().to_string();
  Challenge c{key_of(email), email, random_code(), wall_now() + kCodeLifetime};
  note(fmt::format("sign-in code for {}: {} (challenge {})", email, c.code, id));
  challenges_[id] = std::move(c);
  return test::Reply::json(200, json{{"challenge_id", id}, {"expires_at", format_rfc3339(wall_now() + kCodeLifetime)}}.dump());
}

test::Reply SignInService::email_verify(const json& body) {
  Locked lock(m_);
  auto it = challenges_.find(text_member(body, "challenge_id"));
  if (it == challenges_.end() || it->second.expires_at <= wall_now())
    return error_reply(400, "challenge_expired", "request a new code");
  // The count rises before the code is compared, so a right code uses up a try too. Once it passes
  // five the challenge is erased, and even the right code no longer helps.
  if (++it->second.attempts > 5) {
    challenges_.erase(it);
    return error_reply(429, "rate_limited", "too many attempts; request a new code");
  }
  if (it->second.code != text_member(body, "code")) return error_reply(401, "invalid_code", "the code is wrong");
  if (text_member(body, "device_id").empty()) return error_reply(400, "invalid_request", "device_id is required");
  // Copied because the challenge is erased before the session is issued; a reference would then
  // point into a removed entry.
  const std::string key = it->second.account;
  if (!find(key)) create_account(lock, it->second.email);
  challenges_.erase(it);
  return test::Reply::json(200, issue_session(lock, key, body).dump());
}

test::Reply SignInService::desktop_start(const json& body) {
  const std::string state = text_member(body, "state");
  const std::string challenge = text_member(body, "code_challenge");
  // A SHA-256 digest has 32 bytes, or 256 bits; at six bits per character its unpadded base64url
  // form takes 43 characters, so another length cannot be a valid challenge.
  if (!token_text(state) || challenge.size() != 43 || !token_text(challenge))
    return error_reply(400, "invalid_request", "state and code_challenge are required");
  Locked lock(m_);
  const SystemTime now = wall_now();
  // Logins stay for an hour after they expire, so that a polling app can still be told "expired"
  // and not "invalid".
  std::erase_if(desktop_, [&](const auto& d) { return d.second.expires_at + 1h < now; });
  const std::string id = Uuid::new_v4().to_string();
  DesktopLogin login{state,           challenge, text_member(body, "device_id"), text_member(body, "device_name"),
                     text_member(body, "platform"), now + kDesktopLoginLifetime};
  desktop_[id] = std::move(login);
  note(fmt::format("desktop sign-in {} started; its page is /account/desktop-login?request_id={}&state={}", id, id,
                   state));
  return test::Reply::json(200, json{{"request_id", id}, {"expires_at", format_rfc3339(now + kDesktopLoginLifetime)}}.dump());
}

// The app's way in after the browser has followed the callback link. The code proves the approval,
// and the verifier, whose hash must match the challenge from desktop_start, proves that the caller
// is the app that began the login.
test::Reply SignInService::desktop_redeem(const json& body) {
  Locked lock(m_);
  auto it = desktop_.find(text_member(body, "request_id"));
  if (it == desktop_.end()) return error_reply(400, "invalid_grant", "unknown sign-in request");
  DesktopLogin& login = it->second;
  if (login.status != "approved" || login.code != text_member(body, "code") || login.state != text_member(body, "state") ||
      auth::browser_login::challenge(text_member(body, "code_verifier")) != login.code_challenge)
    return error_reply(400, "invalid_grant", "the sign-in code is not valid");
  if (login.expires_at <= wall_now()) return error_reply(400, "login_expired", "the sign-in request has expired");
  // Set before the session is issued and under the same lock, so one approval yields one session,
  // whether through here or through desktop_poll.
  login.status = "redeemed";
  json answer = issue_session(lock, login.account, json{{"device_id", login.device_id}, {"device_name", login.device_name},
                                                        {"platform", login.platform}});
  // Cannot be null: a login becomes approved only in approve_locked, which makes sure that the
  // account exists.
  const Account& account = *find(login.account);
  answer["user"] = json{{"id", account.id}, {"email", account.email}};
  answer["new_user"] = login.new_user;
  return test::Reply::json(200, answer.dump());
}

// Lets the app finish without the callback link. It needs no code, because the state and the
// verifier already tie the caller to the login. Whichever of poll and redeem comes first takes the
// session, and the other is then refused.
test::Reply SignInService::desktop_poll(const json& body) {
  Locked lock(m_);
  auto it = desktop_.find(text_member(body, "request_id"));
  if (it == desktop_.end() || it->second.state != text_member(body, "state") ||
      auth::browser_login::challenge(text_member(body, "code_verifier")) != it->second.code_challenge)
    return test::Reply::json(200, json{{"status", "invalid"}}.dump());
  DesktopLogin& login = it->second;
  // Final states are tested before the expiry, so a denied login keeps answering "denied" after
  // its time is up. An approved login that was not collected in time answers "expired". Past the
  // pending test only an approved, unexpired login is left.
  if (login.status == "redeemed") return test::Reply::json(200, json{{"status", "invalid"}}.dump());
  if (login.status == "denied") return test::Reply::json(200, json{{"status", "denied"}}.dump());
  if (login.expires_at <= wall_now()) return test::Reply::json(200, json{{"status", "expired"}}.dump());
  if (login.status == "pending") return test::Reply::json(200, json{{"status", "pending"}}.dump());
  login.status = "redeemed";
  json answer = issue_session(lock, login.account, json{{"device_id", login.device_id}, {"device_name", login.device_name},
                                                        {"platform", login.platform}});
  const Account& account = *find(login.account);
  answer["status"] = "approved";
  answer["user"] = json{{"id", account.id}, {"email", account.email}};
  answer["new_user"] = login.new_user;
  return test::Reply::json(200, answer.dump());
}

// Moves a pending login to approved and returns the callback link, or nothing when the login has
// been decided or has expired. The caller must already have established that this address may sign
// in, as no password is checked here. An unknown address gets its account here.
std::optional<std::string> SignInService::approve_locked(const Locked& lock, DesktopLogin& login,
                                                         std::string_view request_id, std::string_view email) {
  if (login.status != "pending" || login.expires_at <= wall_now()) return std::nullopt;
  const std::string key = key_of(email);
  if (!find(key)) create_account(lock, email);
  // Has to be read now: issue_session sets signed_in_before when the app collects the login, and
  // the answer for a new user would be lost.
  login.new_user = !find(key)->signed_in_before;
  save(lock);
  login.account = key;
  login.status = "approved";
  login.code = random_hex(24);
  note(fmt::format("desktop sign-in {} approved for {}", request_id, email));
  // The request id and the state are encoded because they go into a query; the code is plain hex
  // and needs no encoding.
  return fmt::format("{}?request_id={}&state={}&code={}", kCallback, form_encode(request_id), form_encode(login.state),
                     login.code);
}

// Does from program code what the browser form does, but without asking for a password, and
// reports an unknown or already decided login as a failure.
Result<std::string> SignInService::approve(std::string_view request_id, std::string_view email) {
  Locked lock(m_);
  auto it = desktop_.find(std::string(request_id));
  if (it == desktop_.end()) return fail("no such sign-in request");
  auto link = approve_locked(lock, it->second, request_id, email);
  if (!link) return fail("the sign-in request is no longer pending");
  return *link;
}

test::Reply SignInService::desktop_page(const test::RecordedRequest& request) {
  const auto query = query_of(request.target);
  const auto value = [&](const char* k) { auto it = query.find(k); return it == query.end() ? std::string() : it->second; };
  const std::string id = value("request_id"), state = value("state");
  {
    // The lock covers only the check. What follows uses local copies and the settings, and
    // desktop_form checks the login again when the form comes in.
    std::lock_guard lock(m_);
    auto it = desktop_.find(id);
    if (it == desktop_.end() || it->second.state != state || it->second.status != "pending" ||
        it->second.expires_at <= wall_now())
      return page(410, "Sign-in request ended",
                  "<p>This sign-in request is unknown, already used or expired. Start again from the Parlino app.</p>");
  }
  // Already escaped markup, so it goes unchanged into all three forms; each must carry the id and
  // the state for desktop_form to find the login.
  const std::string keep = hidden("request_id", id) + hidden("state", state);
  const std::string& email = settings_.email;
  return page(200, "Sign in to Parlino",
              fmt::format("<p>The Parlino app on this computer asks to sign in. This is the development service: its "
                          "account is <b>{0}</b>.</p>"
                          "<form method=\"post\" action=\"/account/desktop-login\">{1}"
                          "<input type=\"hidden\" name=\"action\" value=\"sign_in\">"
                          "<label>E-mail <input name=\"email\" type=\"email\" value=\"{0}\" required></label>"
                          "<label>Password <input name=\"password\" type=\"password\" required></label>"
                          "<button type=\"submit\">Sign in and return to the app</button></form>"
                          "<form method=\"post\" action=\"/account/desktop-login\">{1}"
                          "<input type=\"hidden\" name=\"action\" value=\"create\">"
                          "<label>New account e-mail <input name=\"email\" type=\"email\" required></label>"
                          "<button type=\"submit\">Create an account</button></form>"
                          "<form method=\"post\" action=\"/account/desktop-login\">{1}"
                          "<input type=\"hidden\" name=\"action\" value=\"deny\">"
                          "<button type=\"submit\">Deny</button></form>",
                          html_escape(email), keep));
}

test::Reply SignInService::desktop_form(const test::RecordedRequest& request) {
  auto form = form_of(request.body);
  Locked lock(m_);
  auto it = desktop_.find(form["request_id"]);
  // Repeats the page's checks, since the login may have been decided or have expired while the
  // page was open. Missing fields read as empty text and fail like wrong ones.
  if (it == desktop_.end() || it->second.state != form["state"] || it->second.status != "pending" ||
      it->second.expires_at <= wall_now())
    return page(410, "Sign-in request ended",
                "<p>This sign-in request is unknown, already used or expired. Start again from the Parlino app.</p>");
  DesktopLogin& login = it->second;
  // This reference stays valid while form["email"] and form["password"] below may insert entries,
  // because a std::map does not move its elements.
  const std::string& action = form["action"];
  if (action == "deny") {
    login.status = "denied";
    note(fmt::format("desktop sign-in {} denied", it->first));
    return page(200, "Sign-in denied", "<p>The app was not signed in. You can close this page.</p>");
  }
  const std::string email(utf8::trim_whitespace(form["email"]));
  if (action == "sign_in") {
    Account* account = find(key_of(email));
    // A wrong password leaves the login pending, so the link in the answer opens the same request
    // again. Its values are encoded for the URL first and then escaped for the attribute.
    if (!account || !account->password || *account->password != sha256::hex(form["password"]))
      return page(401, "Sign in to Parlino",
                  fmt::format("<p>The e-mail address or the password is wrong. <a href=\"/account/desktop-login?request_id={}"
                              "&amp;state={}\">Try again</a>.</p>",
                              html_escape(form_encode(it->first)), html_escape(form_encode(login.state))));
  } else if (action == "create") {
    // An existing account must be turned away here. This branch asks for no password, so letting
    // it through would approve a sign-in to someone's account by address alone.
    if (email.find('@') == std::string::npos || find(key_of(email)))
      return page(400, "Sign in to Parlino", "<p>That address cannot be used for a new account.</p>");
  } else {
    return page(400, "Sign in to Parlino", "<p>Unknown action.</p>");
  }
  auto link = approve_locked(lock, login, it->first, email);
  if (!link) return page(410, "Sign-in request ended", "<p>Start again from the Parlino app.</p>");
  return see_other(*link);
}

test::Reply SignInService::login_page(const test::RecordedRequest& request) {
  if (request.method == "POST") {
    auto form = form_of(request.body);
    Locked lock(m_);
    Account* account = find(key_of(form["email"]));
    if (!account || !account->password || *account->password != sha256::hex(form["password"]))
      return page(401, "Sign in", "<p>The e-mail address or the password is wrong.</p>");
    // Only a target that begins with "/account" is followed, such as "/account/security"; a full
    // address of another site or a missing field leads to "/account".
    const std::string next = form["next"];
    return see_other(next.starts_with("/account") ? next : "/account");
  }
  const auto query = query_of(request.target);
  auto next = query.find("next");
  return page(200, "Sign in",
              fmt::format("<form method=\"post\" action=\"/account/login\">{}"
                          "<label>E-mail <input name=\"email\" type=\"email\" required></label>"
                          "<label>Password <input name=\"password\" type=\"password\" required></label>"
                          "<button type=\"submit\">Sign in</button></form>",
                          hidden("next", next == query.end() ? "/account" : next->second)));
}

// Writes the complete accounts and sessions each time, so it must be called after a change to
// either. Access tokens, challenges and desktop logins are left out and end with the process.
void SignInService::save(const Locked&) const {
  if (!settings_.state_file) return;
  json accounts = json::array();
  for (const auto& [key, a] : accounts_)
    accounts.push_back(json{{"id", a.id}, {"email", a.email}, {"password_sha256", a.password ? json(*a.password) : json(nullptr)},
                            {"password_updated_at", a.password_updated_at ? json(*a.password_updated_at) : json(nullptr)},
                            {"signed_in_before", a.signed_in_before}});
  json sessions = json::object();
  for (const auto& [token, s] : sessions_)
    sessions[token] = json{{"account", s.account}, {"device_id", s.device_id}, {"device_name", s.device_name},
                           {"platform", s.platform}, {"created_at", s.created_at}};
  auto saved = replace_state_file(*settings_.state_file, json{{"accounts", accounts}, {"sessions", sessions}}.dump(2));
  // A failed write is only logged; the request still succeeds and the change holds in memory.
  if (!saved) note("the state file could not be written: " + saved.error().message());
}

// Often called with the mutex held, so the log function must not call back into this service.
// Without a log function the line is dropped.
void SignInService::note(const std::string& line) const {
  if (settings_.log) settings_.log(line);
}

}  // namespace parlino::devserver
