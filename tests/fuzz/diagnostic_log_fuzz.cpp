// The diagnostic log read back: the input is a dead run's marker, a NUL byte, then a segment. The
// recovery reports only started, unterminated recordings of that run; the export answers only the
// account's records, each a JSON object on its own line. "ACCOUNT" in the segment stands for the
// account's fingerprint.
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "development_log/log.h"
#include "development_log/state.h"
#include "diagnostic_export/selection.h"
#include "fuzz_support.h"

using namespace parlino;
namespace fs = std::filesystem;

namespace {

// Each input becomes two files in one folder, and the log's own readers work on that folder: the
// marker search feeds the recovery scan, then the export runs once without a recording and once
// with kRecording. The fingerprint of this identity is put into the segment and expected in each
// exported line.
constexpr std::string_view kIdentity = "fuzz-account";
constexpr std::string_view kRecording = "3f2a7c1e-5b6d-4e8f-9a0b-1c2d3e4f5a6b";

const fs::path& work() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "diagnostic-log-fuzz-XXXXXX").string();
    // mkdtemp fills in the X characters in place, so it needs a string it may write to.
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

void write(const fs::path& path, std::string_view text) {
  // The same two files serve each input, so truncation keeps the tail of a longer one out of a
  // shorter one.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string fingerprint = development_log::account_fingerprint(kIdentity);
  const std::string_view input = fuzz::as_text(data, size);
  const auto nul = input.find('\0');
  // Without a NUL the whole input is the marker and the segment stays empty.
  const std::string_view marker = input.substr(0, nul);
  std::string segment(nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1));
  // The search resumes behind the inserted fingerprint, so replaced text is not scanned again.
  for (auto at = segment.find("ACCOUNT"); at != std::string::npos; at = segment.find("ACCOUNT", at + fingerprint.size()))
    segment.replace(at, 7, fingerprint);
  write(work() / "run-7-0000001.marker", marker);
  write(work() / "normal-0001.jsonl", segment);

  auto env = development_log::Environment::real();
  // ESRCH means "no such process", so a probe never depends on what runs on this machine.
  env.probe_process = [](std::int32_t) { return ESRCH; };
  auto stale = development_log::find_stale_markers(work(), env);
  PARLINO_FUZZ_CHECK(stale.has_value() && stale->size() == 1);
  auto recovered = development_log::scan_abnormal_recordings(work(), *stale);
  PARLINO_FUZZ_CHECK(recovered.has_value());
  // This also guards the loop below, which dereferences run_id for each record.
  PARLINO_FUZZ_CHECK((*stale)[0].run_id || recovered->empty());
  for (const auto& record : *recovered) {
    const auto& fields = record.at("fields");
    PARLINO_FUZZ_CHECK(fields.at("operation") == "voice_terminal" && fields.at("outcome") == "abnormal_exit");
    PARLINO_FUZZ_CHECK(fields.at("previous_diagnostic_run_id") == (*stale)[0].run_id->to_string());
    PARLINO_FUZZ_CHECK(record.at("account").get<std::string>().size() == 64);
  }

  for (const std::optional<std::string_view> recording : {std::optional<std::string_view>(), std::optional(kRecording)}) {
    auto selected = diagnostic_export::selected_events_in(work(), kIdentity, recording, wall_now());
    if (!selected) continue;
    std::string_view events = selected->events;
    while (!events.empty()) {
      const auto end = events.find('\n');
      // An unterminated last line must stop here: npos + 1 wraps to 0 and the loop would never
      // advance.
      PARLINO_FUZZ_CHECK(end != std::string_view::npos);
      const auto line = nlohmann::json::parse(events.substr(0, end), nullptr, false);
      PARLINO_FUZZ_CHECK(line.is_object() && line.value("account", "") == fingerprint);
      events.remove_prefix(end + 1);
    }
  }
  return 0;
}
