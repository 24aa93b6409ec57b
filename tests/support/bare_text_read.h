// The least an AT-SPI reader pays for a field's text and caret: the focused element of a process
// found once with bare D-Bus calls, then its text and caret offset asked in one round trip. The
// benchmarks of the delivery print it beside their figures.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace parlino::test {

class BareTextRead {
 public:
  // The focused element of the process `pid` on the accessibility bus `address`; none when the
  // process shows no focused element.
  static std::unique_ptr<BareTextRead> find(const std::string& address, pid_t pid);
  ~BareTextRead();
  BareTextRead(const BareTextRead&) = delete;
  BareTextRead& operator=(const BareTextRead&) = delete;

  // Reads the element's text and caret offset, both requests sent together.
  void read() const;

 private:
  BareTextRead() = default;
  GDBusConnection* bus_ = nullptr;
  std::string name_, path_;
};

}  // namespace parlino::test
