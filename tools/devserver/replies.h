// The answers and body reading the development service's parts share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/http_server.h"

namespace parlino::devserver {

// {"detail": {"code": code, "message": message}} with the status.
inline test::Reply error_reply(std::uint16_t status, std::string_view code, std::string_view message) {
  return test::Reply::json(status, nlohmann::json{{"detail", {{"code", code}, {"message", message}}}}.dump());
}

inline test::Reply no_content() {
  test::Reply reply;
  reply.status = 204;
  return reply;
}

// The member's text; empty when it is absent or not a string.
inline std::string text_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace parlino::devserver
