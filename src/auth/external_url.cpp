#include "auth/external_url.h"

#include <string>

#include <boost/asio/ip/address.hpp>

#include "auth/auth_error.h"
#include "core/log.h"
#include "locale/message.h"
#include "platform/url_opener.h"

namespace parlino::auth {

namespace {

constexpr std::string_view kTarget = "parlino_client::auth";

// "localhost", or a host that is an IPv4 or IPv6 loopback address ("127.evil.example" is a name).
bool loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(host), error);
  return !error && address.is_loopback();
}

// The launch failure as the pages see it, with the opener's own error logged.
Error open_failed(const Error& error) {
  log::warn(kTarget, "the browser could not be started", {{"error", error.message()}});
  return message_error("native.auth.externalUrlOpenFailed");
}

}  // namespace

Result<WebUrl> validate_external_url(std::string_view text) {
  if (text.size() > kMaxExternalUrlBytes) return fail(message_error("native.auth.invalidExternalUrl"));
  auto url = parse_web_url(text);
  if (!url) return fail(std::move(url.error()).context(locale::LocalizedMessage("native.auth.invalidExternalUrl")));
  const bool secure = url->scheme == "https" || (url->scheme == "http" && loopback_host(url->host));
  if (!secure || url->host.empty() || !url->username.empty() || !url->password.empty())
    return fail(message_error("native.auth.unsafeExternalUrl"));
  return url;
}

Result<void> open_external_url(std::string_view text) {
  const WebUrl url = PARLINO_TRY(validate_external_url(text));
  if (auto opened = platform::url_opener()->open(serialize(url)); !opened) return fail(open_failed(opened.error()));
  return {};
}

Result<void> open_account_web_url(std::string_view text) {
  const WebUrl url = PARLINO_TRY(validate_external_url(text));
  if (auto opened = platform::url_opener()->open_and_wait(serialize(url)); !opened)
    return fail(open_failed(opened.error()));
  return {};
}

std::string account_website_origin(std::string_view brand_website, std::string_view backend_base_url) {
  if (auto backend = parse_web_url(backend_base_url); backend && backend->scheme == "http" && loopback_host(backend->host))
    return "http://" + backend->host + (backend->port ? ":" + std::to_string(*backend->port) : "");
  std::string origin(brand_website);
  while (origin.ends_with('/')) origin.pop_back();
  return origin;
}

}  // namespace parlino::auth
