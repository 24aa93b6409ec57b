// AT-SPI on the accessibility bus through GDBus (thread-safe, unlike libatspi). An element is a
// (bus name, object path) pair; attributes are answered from the Accessible, Text and Component
// interfaces; every call is bounded by min(50 ms, the caller's query time left). Calls that one
// answer needs together are sent together, and within one query an element's role and a process's
// application are read once.
#pragma once

#include <map>
#include <mutex>

#include "platform/accessibility.h"

typedef struct _GDBusConnection GDBusConnection;

namespace parlino::platform::linux_desktop {

class AtspiAccessibility final : public ax::Accessibility {
 public:
  // The bus at `address`, or the one the session bus's org.a11y.Bus names when empty.
  explicit AtspiAccessibility(std::string address = {});
  ~AtspiAccessibility() override;

  bool trusted() override;
  ax::TextUnit text_unit() const override { return ax::TextUnit::CodePoint; }
  int application(std::int32_t pid, ax::Element& out) override;
  int set_messaging_timeout(const ax::Element& element, double seconds) override;
  int copy_attribute(const ax::Element& element, std::string_view name, ax::Value& out) override;
  void copy_attributes(const ax::Element& element, std::span<const std::string_view> names, std::span<int> codes,
                       std::span<ax::Value> out) override;
  int copy_attribute_values(const ax::Element& element, std::string_view name, std::int64_t start, std::int64_t count,
                            ax::Value& out) override;
  int copy_parameterized(const ax::Element& element, std::string_view name, const ax::Value& parameter,
                         ax::Value& out) override;
  int is_settable(const ax::Element& element, std::string_view name, bool& out) override;
  int owner_pid(const ax::Element& element, std::int32_t& out) override;
  bool equal(const ax::Element& a, const ax::Element& b) override;

 private:
  // The connection, opened on first use and again after it closed; null without a bus.
  GDBusConnection* bus();
  std::mutex m_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  std::map<std::string, std::int32_t> pids_;  // by bus name
};

}  // namespace parlino::platform::linux_desktop
