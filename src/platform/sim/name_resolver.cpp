/*
 * Looks each host up in a scripted table after recording the query; an unknown host fails with
 * ENOENT.
 */
#include "platform/sim/name_resolver.h"

#include <cerrno>

#include "core/io_error.h"

namespace parlino::platform::sim {

void ScriptedNameResolver::set(std::string host, Answer answer) {
  std::lock_guard lock(m_);
  answers_[std::move(host)] = std::move(answer);
}

void ScriptedNameResolver::release() {
  {
    std::lock_guard lock(m_);
    // Never reset, so a hanging answer resolved after this fails at once instead of blocking.
    released_ = true;
  }
  released_cv_.notify_all();
}

std::vector<std::string> ScriptedNameResolver::queries() const {
  std::lock_guard lock(m_);
  return queries_;
}

Result<std::vector<ResolvedAddress>> ScriptedNameResolver::resolve(const std::string& host, std::uint16_t port) {
  std::unique_lock lock(m_);
  queries_.push_back(host);
  auto it = answers_.find(host);
  if (it == answers_.end()) return fail(Error(IoError{ENOENT}).context("failed to lookup address information"));
  // A copy, because the wait below gives up the mutex and set() may then replace the entry, and
  // because filling in ports must not change the script.
  Answer answer = it->second;
  if (answer.hang) {
    released_cv_.wait(lock, [&] { return released_; });
    return fail(Error(IoError{EINTR}).context("failed to lookup address information"));
  }
  if (answer.os_error) return fail(Error(IoError{answer.os_error}).context("failed to lookup address information"));
  for (auto& a : answer.addresses) a.port = port;
  return answer.addresses;
}

}  // namespace parlino::platform::sim
