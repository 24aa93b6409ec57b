/*
 * Saves a variable's value before changing it through setenv or unsetenv, and puts the saved
 * values back on destruction.
 */
#include "support/scoped_env.h"

#include <algorithm>
#include <cstdlib>
#include <ranges>

namespace parlino::test {

void ScopedEnv::remember(const std::string& name) {
  // Only the value from before the first change is kept; saving again would restore one this scope
  // had set.
  if (std::ranges::any_of(saved_, [&](const auto& s) { return s.first == name; })) return;
  const char* old = std::getenv(name.c_str());
  // nullopt marks a variable that was absent, which the destructor unsets.
  saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
}

ScopedEnv& ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  ::setenv(name.c_str(), value.c_str(), 1);
  return *this;
}

ScopedEnv& ScopedEnv::unset(const std::string& name) {
  remember(name);
  ::unsetenv(name.c_str());
  return *this;
}

ScopedEnv::~ScopedEnv() {
  for (auto& [name, value] : std::views::reverse(saved_)) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
}

}  // namespace parlino::test
