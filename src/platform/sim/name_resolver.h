// A scripted resolver: fixed answers per host, an error number, or a hang until released.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "platform/name_resolver.h"

namespace parlino::platform::sim {

class ScriptedNameResolver final : public NameResolver {
 public:
  struct Answer {
    std::vector<ResolvedAddress> addresses;  // the port is filled from the query
    int os_error = 0;                        // non-zero: fail with it
    bool hang = false;                       // block until release() or destruction
  };
  ~ScriptedNameResolver() override { release(); }

  void set(std::string host, Answer answer);
  void release();
  std::vector<std::string> queries() const;

  Result<std::vector<ResolvedAddress>> resolve(const std::string& host, std::uint16_t port) override;

 private:
  mutable std::mutex m_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> queries_;
};

}  // namespace parlino::platform::sim
