// Another X client for clipboard tests: owns selections with given targets and serves them from a
// thread of its own (INCR above 256 KiB), reads selections (INCR aware) and keeps a focused window
// with a chosen WM_CLASS that records the key events it receives.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlino::test {

class SelectionClient {
 public:
  using Targets = std::vector<std::pair<std::string, std::string>>;  // (target name, bytes)

  // None when the display cannot be opened.
  static std::unique_ptr<SelectionClient> open(const std::string& display);
  ~SelectionClient();

  // Takes `selection` ("CLIPBOARD", "PRIMARY") with these targets; true when it owns it.
  bool own(const std::string& selection, Targets targets);
  bool owns(const std::string& selection);
  // The selection's targets, without TARGETS, TIMESTAMP, MULTIPLE, SAVE_TARGETS and DELETE.
  std::optional<std::vector<std::string>> targets(const std::string& selection);
  // One target's bytes; none when refused or not answered within 5 s.
  std::optional<std::string> read(const std::string& selection, const std::string& target);
  // Whether the last read came in INCR chunks.
  bool last_read_incremental() const { return incremental_; }

  // A mapped, focused top-level window with this WM_CLASS; its XID.
  unsigned long focused_window(const std::string& wm_class);
  // The (keycode, pressed) events the window received, waiting up to 5 s for at least `count`.
  std::vector<std::pair<unsigned, bool>> key_events(std::size_t count);

 private:
  SelectionClient() = default;
  struct State;
  std::unique_ptr<State> state_;
  bool incremental_ = false;
};

}  // namespace parlino::test
