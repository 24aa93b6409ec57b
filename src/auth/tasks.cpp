#include "auth/tasks.h"

#include "auth/auth_manager.h"

namespace parlino::auth {
namespace {

constexpr std::string_view kTasksPathPrefix = "/v1/tasks/";
constexpr std::string_view kTaskAbandonSuffix = "/abandon";

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

}  // namespace

Result<std::string> task_path(std::string_view task_id, std::string_view suffix) {
  if (task_id.empty() || task_id == "." || task_id == ".." || task_id.find('/') != std::string_view::npos)
    return fail(kTaskIdCondition);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string path(kTasksPathPrefix);
  for (unsigned char c : task_id) {
    if (unreserved(c)) {
      path.push_back(static_cast<char>(c));
      continue;
    }
    path.push_back('%');
    path.push_back(kHex[c >> 4]);
    path.push_back(kHex[c & 0x0F]);
  }
  path.append(suffix);
  return path;
}

rt::Task<Result<nlohmann::json>> AuthManager::task_status(std::string task_id) {
  auto path = task_path(task_id, "");
  if (!path) co_return fail(std::move(path.error()));
  co_return co_await request<nlohmann::json>(AuthorizedCall{kGet, std::move(*path)}.within(kDefaultTimeout));
}

rt::Task<Result<void>> AuthManager::abandon_task(std::string task_id) {
  auto path = task_path(task_id, kTaskAbandonSuffix);
  if (!path) co_return fail(std::move(path.error()));
  auto reply = co_await request_stream(
      AuthorizedCall{kPost, std::move(*path), json_body(nlohmann::json::object())}.within(kDefaultTimeout));
  if (!reply) co_return fail(std::move(reply.error()));
  co_return Result<void>();  // the body is not read
}

}  // namespace parlino::auth
