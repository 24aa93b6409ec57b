/*
 * Checks a feedback report, gathers the recording and diagnostic package it asks for, and uploads
 * them as one multipart form. submit drives the sequence: it validates the metadata, fixes the
 * signed-in account, reads attachments on the blocking pool and builds the form before posting it.
 * The account identity taken at the start is used to check ownership of the recording, and its
 * revision goes along with the upload. Size limits are applied to the attachments and again to the
 * whole form.
 */
#include "feedback/feedback.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "auth/auth_manager.h"
#include "auth/session_manager.h"
#include "core/json.h"
#include "core/runtime.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "diagnostic_export/package.h"
#include "diagnostic_export/selection.h"
#include "locale/message.h"

namespace parlino::feedback {
namespace {

using nlohmann::json;

constexpr std::array kProblemTypes = {"slow", "other", "asr_wrong", "result_wrong", "insert_failed", "inappropriate"};
constexpr std::array kRecordKinds = {"voice", "rewrite", "assistant", "translation"};

Error feedback_error(std::string_view id) { return Error(locale::LocalizedMessage(std::string(id))); }

const json* meta_member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// Missing values, other types and different letter case all fail, so fields checked with this are
// required.
template <std::size_t N>
bool feedback_one_of(const json* value, const std::array<const char*, N>& allowed) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  for (const char* a : allowed)
    if (text == a) return true;
  return false;
}

// A string longer than `limit` characters; other types are not measured.
bool feedback_too_long(const json* value, std::size_t limit) {
  return value && value->is_string() && utf8::scalar_count(value->get_ref<const std::string&>()) > limit;
}

// Runs blocking work on the pool; none when it ended without a result.
template <class T, class Job>
rt::Task<std::optional<Result<T>>> feedback_off_pool(Job job) {
  auto guarded = [job = std::move(job)]() -> std::optional<Result<T>> {
    try {
      return job();
    } catch (...) {
      return std::nullopt;
    }
  };
  co_return co_await rt::spawn_blocking(std::move(guarded));
}

// Keeps the inputs of the form so that it can be built more than once; build_form copies the bytes
// from here and leaves them in place.
struct FeedbackAttachments {
  json meta;
  std::optional<Recording> recording;
  std::optional<std::string> package;

  Result<std::vector<net::FormPart>> form() const {
    return build_form(meta, recording ? &*recording : nullptr, package ? &*package : nullptr);
  }
};

}  // namespace

void from_json(const json& j, FeedbackSuccess& s) {
  // A missing or null id is accepted, while a missing ticket number throws a JSON exception.
  if (const json* id = meta_member(j, "id"); id && !id->is_null()) s.id = id->get<std::string>();
  s.ticket_no = j.at("ticket_no").get<std::string>();
}

void to_json(json& j, const FeedbackSuccess& s) {
  j = json{{"id", s.id ? json(*s.id) : json(nullptr)}, {"ticket_no", s.ticket_no}};
}

Result<void> validate_meta(const json& meta) {
  if (!meta.is_object()) return fail(feedback_error(kErrorInvalidId));
  const json* id = meta_member(meta, "client_feedback_id");
  // The id has to be a string that parses as a UUID; its spelling is passed on unchanged.
  if (!id || !id->is_string() || !Uuid::parse_any(id->get_ref<const std::string&>()))
    return fail(feedback_error(kErrorInvalidId));
  if (!feedback_one_of(meta_member(meta, "problem_type"), kProblemTypes)) return fail(feedback_error(kErrorInvalidId));
  if (!feedback_one_of(meta_member(meta, "record_kind"), kRecordKinds)) return fail(feedback_error(kErrorInvalidId));
  if (feedback_too_long(meta_member(meta, "note"), kMaxNoteChars)) return fail(feedback_error(kErrorInvalidId));
  const bool content = include_flags(meta).content;
  for (const char* key : {"original_text", "result_text"}) {
    const json* text = meta_member(meta, key);
    // With content included, each text may be missing or hold up to kMaxTextChars characters.
    // Without it the key itself must be absent, and even a null value is refused, so text the user
    // did not agree to send cannot travel along.
    if (content ? feedback_too_long(text, kMaxTextChars) : text != nullptr) return fail(feedback_error(kErrorInvalidId));
  }
  return {};
}

IncludeFlags include_flags(const json& meta) {
  const json* include = meta.is_object() ? meta_member(meta, "include") : nullptr;
  if (!include || !include->is_object()) return {};
  // Only a JSON true switches a flag on; a missing key, 1 or "true" leaves it off.
  const auto set = [&](const char* key) {
    const json* v = meta_member(*include, key);
    return v && v->is_boolean() && v->get<bool>();
  };
  return {set("content"), set("audio"), set("diagnostics")};
}

std::string_view audio_content_type(const std::filesystem::path& file) {
  std::string extension = file.extension().string();
  if (extension.empty()) return "audio/wav";
  // Drops the leading dot: "take.MP3" yields ".MP3", then "MP3", then "mp3" and "audio/mpeg".
  // Extensions not listed below fall back to "audio/wav".
  extension.erase(0, 1);
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (extension == "mp3" || extension == "mpeg") return "audio/mpeg";
  if (extension == "webm") return "audio/webm";
  if (extension == "ogg") return "audio/ogg";
  return "audio/wav";
}

Result<Recording> read_audio(const history::HistoryStore& store, std::int64_t record_id) {
  if (record_id <= 0) return fail(feedback_error(kErrorInvalidId));
  const std::filesystem::path path = PARLINO_TRY(store.audio_path(record_id));
  const auto unreadable = [](int os_error) {
    return fail(Error(IoError{os_error}).context("failed to read the recording").context(locale::LocalizedMessage(std::string(kErrorGenericId))));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unreadable(errno);
  // Closes the descriptor on every return below. errno is passed to `unreadable` as an argument,
  // so it is read before this close can change it.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return unreadable(errno);
  // Refuses a file already known to be too large before the buffer is allocated.
  if (static_cast<std::uint64_t>(info.st_size) > kMaxAttachmentBytes) return fail(feedback_error(kErrorTooLargeId));

  // One byte past the limit tells a file that grew since fstat.
  std::string bytes(kMaxAttachmentBytes + 1, '\0');
  std::size_t filled = 0;
  // read may return fewer bytes than asked for, so the loop goes on until the end of the file or a
  // full buffer. An interrupted call is simply repeated.
  while (filled < bytes.size()) {
    const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return unreadable(errno);
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  if (filled > kMaxAttachmentBytes) return fail(feedback_error(kErrorTooLargeId));
  bytes.resize(filled);
  return Recording{std::move(bytes), std::string(audio_content_type(path))};
}

// Treats the log as one JSON object per line and skips lines that are empty, do not parse or hold
// something else, so a damaged line does not spoil the export.
json timings_record(std::string_view events, std::chrono::system_clock::time_point now) {
  json phases = json::array();
  while (!events.empty()) {
    const auto end = events.find('\n');
    const std::string_view line = events.substr(0, end);
    // A last line without a newline is still read; the remaining view then becomes empty and ends
    // the loop.
    events = end == std::string_view::npos ? std::string_view() : events.substr(end + 1);
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed || !parsed->is_object()) continue;
    const json event = std::move(*parsed);
    const json* fields = meta_member(event, "fields");
    const auto find = [&](const char* key) -> const json* {
      // The event's own key wins over the one under "fields", even when its value is null.
      if (const json* own = meta_member(event, key)) return own;
      return fields && fields->is_object() ? meta_member(*fields, key) : nullptr;
    };
    const json* elapsed = find("phase_elapsed_ms");
    // Keeps events whose elapsed time is a non-negative integer: 120 is copied, while -1, 1.5 and
    // "120" drop the event.
    if (!elapsed || !(elapsed->is_number_unsigned() || (elapsed->is_number_integer() && elapsed->get<std::int64_t>() >= 0)))
      continue;
    const auto copied = [&](const char* key) {
      const json* v = find(key);
      return v ? *v : json(nullptr);
    };
    phases.push_back(
        json{{"kind", copied("kind")}, {"operation", copied("operation")}, {"phase", copied("phase")}, {"phase_elapsed_ms", *elapsed}});
  }
  return json{{"format", kTimingsFormat}, {"exported_at", diagnostic_export::exported_at_text(now)}, {"phases", phases}};
}

Result<std::string> build_diagnostics_zip(const history::HistoryStore& store, const auth::SessionManager& session,
                                          std::optional<std::int64_t> record_id,
                                          const diagnostic_export::ExportEnvironment& env) {
  PARLINO_TRY(session.require_signed_in());
  const auth::CachedIdentity account = PARLINO_TRY(session.statistics_cached_identity());
  const auto directory = env.log_directory();
  if (directory) (void)env.flush();  // a failed flush still exports what was written
  std::optional<std::string> recording_session;
  // This check comes before the missing log directory is reported, so a failed record check is
  // returned first. Without a positive record id the selection gets no recording session to narrow
  // it.
  if (record_id && *record_id > 0)
    recording_session = PARLINO_TRY(diagnostic_export::recording_session_for_account(store, *record_id, account.identity));
  if (!directory) return fail(locale::LocalizedMessage(std::string(diagnostic_export::kNotEnabledId)));
  const SystemTime now = std::chrono::floor<std::chrono::milliseconds>(env.clock());
  const auto selected = PARLINO_TRY(diagnostic_export::selected_events_in(
      *directory, account.identity,
      recording_session ? std::optional<std::string_view>(*recording_session) : std::nullopt,
      now));
  // The account may have changed while the log was being read, so it is checked again against the
  // identity and revision taken at the start.
  PARLINO_TRY(diagnostic_export::ensure_account(session, account.identity, account.revision));
  const json timings = timings_record(selected.events, env.clock());
  std::string package = PARLINO_TRY(diagnostic_export::package_bytes_for_feedback(
      selected.events, record_id, selected.coverage, timings, env.package));
  if (package.size() > kMaxAttachmentBytes) return fail(feedback_error(kErrorTooLargeId));
  return package;
}

Result<std::vector<net::FormPart>> build_form(const json& meta, const Recording* recording, const std::string* package) {
  std::string meta_text;
  try {
    // dump throws when a string holds invalid UTF-8; the exception becomes an ordinary failure
    // here.
    meta_text = meta.dump();  // an object's members are kept sorted by name
  } catch (const json::exception&) {
    return fail(feedback_error(kErrorInvalidId));
  }
  // The parts are summed because metadata, recording and package can each keep to their own limit
  // and still exceed the form's limit together.
  const std::size_t total =
      meta_text.size() + (recording ? recording->bytes.size() : 0) + (package ? package->size() : 0);
  if (total > kMaxFormBytes) return fail(feedback_error(kErrorTooLargeId));
  std::vector<net::FormPart> parts;
  parts.push_back({"meta", std::nullopt, "application/json", std::move(meta_text)});
  if (recording) parts.push_back({"audio", "recording.wav", recording->content_type, recording->bytes});
  if (package) parts.push_back({"diagnostics", "diagnostics.zip", "application/zip", *package});
  return parts;
}

rt::Task<Result<FeedbackSuccess>> submit(history::HistoryStore store, std::shared_ptr<auth::SessionManager> session,
                                         std::shared_ptr<auth::AuthManager> auth, json meta,
                                         std::optional<std::int64_t> history_id,
                                         std::optional<std::int64_t> audio_history_id,
                                         diagnostic_export::ExportEnvironment env) {
  PARLINO_CO_TRY(validate_meta(meta));
  const IncludeFlags flags = include_flags(meta);
  PARLINO_CO_TRY(session->require_signed_in());
  const auth::CachedIdentity account = PARLINO_CO_TRY(session->statistics_cached_identity());
  auto attached = std::make_shared<FeedbackAttachments>();

  if (flags.audio) {
    // Audio prefers its own record id and the diagnostics below prefer the history id. With
    // history 7 and audio 9, the recording comes from 9 and the package is about 7.
    const auto id = audio_history_id ? audio_history_id : history_id;
    if (!id || *id <= 0) co_return fail(feedback_error(kErrorInvalidId));
    // The recording must be this account's before its file is opened.
    auto job = [store, id = *id, identity = account.identity]() -> Result<Recording> {
      // Ownership is all a recording needs; its session id may be any text.
      (void)PARLINO_TRY(diagnostic_export::recording_owned_by_account(store, id, identity));
      return read_audio(store, id);
    };
    // An empty result means the job threw, which is reported as the generic error; an ordinary
    // failure of the job is passed on as it is.
    auto read = co_await feedback_off_pool<Recording>(std::move(job));
    if (!read) co_return fail(feedback_error(kErrorGenericId));
    attached->recording = PARLINO_CO_TRY(std::move(*read));
  }
  if (flags.diagnostics) {
    const auto id = history_id ? history_id : audio_history_id;
    // The job runs on another thread, so it holds copies of the store, the environment and the
    // shared session pointer instead of references into this coroutine.
    auto job = [store, session, id, env] { return build_diagnostics_zip(store, *session, id, env); };
    auto built = co_await feedback_off_pool<std::string>(std::move(job));
    if (!built) co_return fail(feedback_error(kErrorGenericId));
    attached->package = PARLINO_CO_TRY(std::move(*built));
  }
  // Must come after the last use of `meta` and before the first call of form(), which reads the
  // metadata from here.
  attached->meta = std::move(meta);

  // The first form is built before anything is sent, so a form that is too large never leaves.
  auto first = std::make_shared<std::optional<std::vector<net::FormPart>>>(PARLINO_CO_TRY(attached->form()));
  // Hands out the form that was already built on the first call and builds a new one from the
  // attachments on later calls, since the first was moved away. The shared pointer lets copies of
  // this callable agree on whether the first form is used up.
  auth::AuthManager::FormBuilder build = [attached, first]() -> Result<std::vector<net::FormPart>> {
    if (*first) {
      auto form = std::move(**first);
      first->reset();
      return form;
    }
    return attached->form();
  };
  // The revision read before the attachments were gathered is passed on, so the upload refers to
  // the account they were collected for.
  co_return co_await auth->post_authorized_multipart<FeedbackSuccess>(
      std::string(kFeedbackPath), kUploadTimeout, Uuid::new_v4().to_string(), account.revision, std::move(build));
}

}  // namespace parlino::feedback
