// AT-SPI on the accessibility bus through GDBus (thread-safe, unlike libatspi). An element is a
// (bus name, object path) pair; attributes are answered from the Accessible, Text and Component
// interfaces; every call is bounded by min(50 ms, the caller's query time left). Calls that one
// answer needs together are sent together; an element's role and parent are read once, and a
// process's application once per query. Within a `ReadPlan` scope each distinct call is made once, and the
// calls the last scope of its name made are sent together with its first one.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "platform/accessibility.h"

typedef struct _GDBusConnection GDBusConnection;

namespace parlino::platform::linux_desktop {

struct AtspiHints;
struct AtspiElement;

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
  int copy_range_with(const ax::Element& element, ax::Range range, ax::Value& text,
                      std::span<const std::string_view> names, std::span<int> codes,
                      std::span<ax::Value> out) override;
  int copy_attribute_values(const ax::Element& element, std::string_view name, std::int64_t start, std::int64_t count,
                            ax::Value& out) override;
  int copy_parameterized(const ax::Element& element, std::string_view name, const ax::Value& parameter,
                         ax::Value& out) override;
  int is_settable(const ax::Element& element, std::string_view name, bool& out) override;
  int owner_pid(const ax::Element& element, std::int32_t& out) override;
  bool equal(const ax::Element& a, const ax::Element& b) override;
  void end_read_plan(std::uint64_t serial) override;

 private:
  // The connection, opened on first use and again after it closed; null without a bus.
  GDBusConnection* bus();
  struct RangeRead {
    ax::Range range;
    ax::Value* out;
    int code = ax::kFailure;
  };
  // `copy_attributes`, and with `text` the text of its range, all in one batch.
  void read_attributes(const ax::Element& element, std::span<const std::string_view> names, std::span<int> codes,
                       std::span<ax::Value> out, RangeRead* text);
  // Keeps the focus an application's read answered, as the next focus check's first guess.
  void note_focus(const AtspiElement& app, std::span<const std::string_view> names, std::span<const int> codes,
                  std::span<const ax::Value> out);
  // Forgets the application element of `app`'s bus once a read of it finds the name gone.
  void forget_application(const AtspiElement& app);
  std::mutex m_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  std::map<std::string, std::int32_t> pids_;  // by bus name
  std::unique_ptr<AtspiHints> hints_;
};

}  // namespace parlino::platform::linux_desktop
