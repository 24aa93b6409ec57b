#include "learning_trace/trace.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <system_error>

#include "core/file_io.h"
#include "core/log.h"
#include "development_log/log.h"

namespace parlino::learning_trace {

namespace {

thread_local std::optional<std::string> thread_session;

// Held from the size check until the record is written and the file closed.
std::mutex& write_lock() {
  static std::mutex lock;
  return lock;
}

void append_line(const std::filesystem::path& directory, const std::string& line) {
  const std::lock_guard guard(write_lock());
  const std::filesystem::path path = directory / kFileName;
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (!error && size >= kRotateAtBytes) std::filesystem::rename(path, directory / kRotatedFileName, error);
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  (void)file_io::write_all(fd, line);
  ::close(fd);
}

}  // namespace

std::optional<Destination> current_destination() {
  if (!development_log::include_content()) return std::nullopt;
  auto directory = development_log::directory();
  if (!directory) return std::nullopt;
  return Destination{std::move(*directory)};
}

void record(std::optional<std::string> session_id, std::string_view event, nlohmann::json data) {
  record_to(current_destination(), std::move(session_id), event, std::move(data));
}

void record_to(const std::optional<Destination>& destination, std::optional<std::string> session_id,
               std::string_view event, nlohmann::json data) {
  if (!session_id) session_id = thread_session;
  log::info(kTarget, "dictionary learning trace", {{"event", event}});
  if (!destination) return;
  // nlohmann's object map is sorted: at, data, event, session_id, and data's members likewise.
  nlohmann::json line = nlohmann::json::object();
  line["at"] = development_log::now();
  line["data"] = std::move(data);
  line["event"] = event;
  line["session_id"] = session_id ? nlohmann::json(*session_id) : nlohmann::json(nullptr);
  append_line(destination->directory, line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void set_thread_session(std::optional<std::string> session_id) { thread_session = std::move(session_id); }

}  // namespace parlino::learning_trace
