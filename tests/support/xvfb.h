// A private X server for tests that need a display: Xvfb on a free display number chosen by the
// server itself, without TCP, stopped when the object goes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

namespace parlino::test {

class Xvfb {
 public:
  // None, with the reason in `why_not`, when Xvfb is missing or does not come up in time. The
  // screen is "WIDTHxHEIGHTxDEPTH".
  static std::unique_ptr<Xvfb> start(std::string& why_not, const std::string& screen = "1280x1024x24");
  ~Xvfb();

  const std::string& display() const { return display_; }  // ":N"

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

}  // namespace parlino::test
