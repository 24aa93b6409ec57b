// History feedback: the meta rules, the attachments read from a real history.db and recordings
// folder, and the multipart upload to a loopback account service read back with GMime.
#include "feedback/feedback.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>

#include <fmt/format.h>

#include "app/commands/statistics_commands.h"
#include "auth/session_fixture.h"
#include "core/uuid.h"
#include "development_log/log.h"
#include "devserver/feedback_service.h"
#include "history/store.h"
#include "support/multipart.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace parlino::feedback {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A well-formed UUID, since the meta rules refuse any other kind of id.
constexpr std::string_view kFeedbackId = "5b0c3c1e-7d2a-4f4e-9b61-0a8d2f6c1e55";
// The session named in the one log line the fixture writes. An entry with this session id
// therefore has timings to export, and entries with other ids have none.
constexpr std::string_view kOwnSession = "0e6f7a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kOtherSession = "1e6f7a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b";

// By default no attachment is asked for. An include argument replaces the whole object, so flags
// it leaves out are absent, which counts as off.
json base_meta(json include = json{{"content", false}, {"audio", false}, {"diagnostics", false}}) {
  return json{{"client_feedback_id", kFeedbackId}, {"problem_type", "asr_wrong"}, {"record_kind", "voice"},
              {"include", std::move(include)}};
}

// The entries of a ZIP archive held in memory, by name.
std::map<std::string, std::string> unzip(const std::string& bytes) {
  std::map<std::string, std::string> out;
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer. It reads straight from bytes, which must stay alive
  // until the archive is closed.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  zip_t* archive = source ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (!archive) {
    // After a failed open the source still belongs to the caller. After a successful one the
    // archive owns it, and zip_close releases it. The empty map returned here makes the callers'
    // lookups fail.
    if (source) zip_source_free(source);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    // st.size is the uncompressed length, which is what zip_fread delivers, so the string is sized
    // before the read.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = std::move(data);
  }
  zip_close(archive);
  return out;
}

TEST(FeedbackMeta, RulesInOrder) {
  // Each of these characters takes three bytes in UTF-8, so the note is 6000 bytes long. That it
  // passes shows that the limit of 2000 counts characters, not bytes.
  const std::string cjk2000 = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "语";
    return s;
  }();
  struct Case {
    std::string what;
    std::function<void(json&)> change;
    bool valid;
  };
  // Each case changes a valid meta in one respect. Length limits apply to strings only, so the
  // array holding 3000 characters passes as a note. Without the content flag the mere presence of
  // a text is refused, even an empty one.
  const std::vector<Case> cases = {
      {"as sent by the dialog", [](json&) {}, true},
      {"braced id", [](json& m) { m["client_feedback_id"] = fmt::format("{{{}}}", kFeedbackId); }, true},
      {"id not a UUID", [](json& m) { m["client_feedback_id"] = "feedback-1"; }, false},
      {"id a number", [](json& m) { m["client_feedback_id"] = 7; }, false},
      {"problem in another case", [](json& m) { m["problem_type"] = "Slow"; }, false},
      {"record kind missing", [](json& m) { m.erase("record_kind"); }, false},
      {"note of 2000 characters", [](json& m) { m["note"] = std::string(2000, 'n'); }, true},
      {"note of 2001 characters", [](json& m) { m["note"] = std::string(2001, 'n'); }, false},
      {"note of 2000 CJK characters", [&](json& m) { m["note"] = cjk2000; }, true},
      {"note not a string", [](json& m) { m["note"] = json::array({std::string(3000, 'n')}); }, true},
      {"text of 20000 with content",
       [](json& m) {
         // Content is switched on so that length is the only rule at stake: 20000 characters are
         // the most allowed, and the next case goes one over.
         m["include"]["content"] = true;
         m["original_text"] = std::string(20000, 'o');
         m["result_text"] = "r";
       },
       true},
      {"text of 20001 with content",
       [](json& m) {
         m["include"]["content"] = true;
         m["result_text"] = std::string(20001, 'r');
       },
       false},
      {"empty text without content", [](json& m) { m["original_text"] = ""; }, false},
      {"content flag as text", [](json& m) {
         // The string "true" does not switch content on, so the one-letter text below is refused
         // as text sent without content.
         m["include"]["content"] = "true";
         m["original_text"] = "o";
       }, false},
      {"not an object", [](json& m) { m = json::array(); }, false},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so that one change cannot leak into the next.
    json meta = base_meta();
    c.change(meta);
    const auto checked = validate_meta(meta);
    EXPECT_EQ(bool(checked), c.valid) << c.what;
    if (!checked) {
      // Each refusal carries the same message id whichever rule failed, so only the case name
      // tells them apart. The null check has to stop the test before the pointer is used.
      const auto* m = checked.error().find<locale::LocalizedMessage>();
      ASSERT_NE(m, nullptr) << c.what;
      EXPECT_EQ(m->id(), kErrorInvalidId) << c.what;
    }
  }
  // Only a JSON true switches a flag on. The text "true" and the number 1 both count as off.
  const auto flags = include_flags(json{{"include", {{"content", true}, {"audio", "true"}, {"diagnostics", 1}}}});
  EXPECT_TRUE(flags.content);
  EXPECT_FALSE(flags.audio);
  EXPECT_FALSE(flags.diagnostics);
}

TEST(FeedbackMeta, ContentTypeByExtension) {
  // The extension is matched without regard to case. An unknown one, a missing one and one that is
  // not valid UTF-8 are all labelled audio/wav instead of causing an error.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"a.wav", "audio/wav"},   {"a.MP3", "audio/mpeg"}, {"a.Mpeg", "audio/mpeg"}, {"a.webm", "audio/webm"},
      {"a.OGG", "audio/ogg"},   {"a.flac", "audio/wav"}, {"noext", "audio/wav"},   {"a.\xff\xfe", "audio/wav"}};
  for (const auto& [file, type] : cases) EXPECT_EQ(audio_content_type(file), type) << file;
}

// Gives each test a signed-in account, a history store, one logged event of that account and a
// loopback server that accepts uploads. Tests add entries with entry(), choose replies with
// answer_with() or the server's queue, call submit(), and then read what arrived through
// uploads().
class FeedbackUpload : public auth::test_support::SessionTest {
 protected:
  FeedbackUpload() {
    // Has to come before open() and HistoryStore::open, neither of which is given a path here.
    env.set("PARLINO_TEST_DATA_ROOT", (root.path() / "data").string());
    open();
    // The token is valid for a year, so it does not run out during a test, and a refresh is
    // brought on by a 401 reply.
    sign_in("access-1", 24h * 365);
    identity = session->statistics_cached_identity().value();
    store.emplace(history::HistoryStore::open("parlino").value());
    shared_session = std::make_shared<auth::SessionManager>(*session);

    // Points the export at the temporary log folder. The log line is written straight to its file,
    // so flush has nothing to do.
    diagnostics.log_directory = [this] { return std::optional(logs.path()); };
    diagnostics.flush = [] { return Result<void>{}; };
    // The event is stamped with the current time so that it falls inside the last 30 minutes, the
    // window used when no record is given.
    const auto at = format_rfc3339(std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now()));
    // The account is stored as a fingerprint, not as the identity itself. The stream is a
    // temporary, so the file is closed, and the line written out, at the end of this statement.
    std::ofstream(logs.path() / "normal-1.jsonl")
        << json{{"kind", "trace"}, {"at", at}, {"account", development_log::account_fingerprint(identity.identity)},
                {"event", "voice_started"},
                {"fields", {{"session_id", kOwnSession}, {"operation", "asr_connect"}, {"phase", "open"},
                            {"phase_elapsed_ms", 42}}}}
                   .dump()
        << "\n";
    answer_with(test::Reply::json(200, R"({"id":"f-1","ticket_no":"FB-000001"})"));
  }

  // Feedback uploads get `reply`; a refresh gets a new access token.
  void answer_with(test::Reply reply) {
    // The reply is captured by value because the handler is called long after this function has
    // returned.
    server.set_handler([this, reply](const test::RecordedRequest& r) {
      if (r.target == "/v1/auth/refresh") return token_reply("access-2", 1h);
      return reply;
    });
  }

  // A history entry with a recording file of `size` bytes named `file`, owned by `account`.
  void entry(std::int64_t id, std::string_view session_id, std::string_view account, std::string_view file,
             std::size_t size) {
    const fs::path path = store->recordings_dir() / std::string(file);
    fs::create_directories(path.parent_path());
    std::string bytes(size, '\0');
    // A pattern instead of zeros, so that a test can recognise the content: byte 9 is 9 * 7 = 63.
    // Values past 255 wrap round.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7);
    std::ofstream(path, std::ios::binary) << bytes;
    auto c = store->connect().value();
    // The owner row is what ties a recording to an account; a session that already has an owner
    // keeps it. A failed assertion leaves only this helper, not the calling test.
    ASSERT_TRUE(c.execute(fmt::format(
        "INSERT INTO history (id, created_at, raw_text, clean_text, target_app, delivery_method, session_id, audio_path) "
        "VALUES ({}, '2026-01-01T00:00:00Z', 'a', 'a', 'app', 'paste', '{}', '{}');"
        "INSERT OR IGNORE INTO recording_owners (session_id, account) VALUES ('{}', '{}');",
        id, session_id, path.string(), session_id, account)));
  }

  // The two ids are independent: the first names the record the feedback is about, the second the
  // entry whose recording is attached. Without the second, the first serves for the audio too.
  Result<FeedbackSuccess> submit(json meta, std::optional<std::int64_t> history_id,
                                 std::optional<std::int64_t> audio_history_id) {
    return run(feedback::submit(*store, shared_session, manager, std::move(meta), history_id, audio_history_id,
                                diagnostics));
  }

  std::vector<test::RecordedRequest> uploads() const {
    // Refresh calls are left out, but each attempt at an upload counts, so a retry after a 401
    // shows up as a second element.
    std::vector<test::RecordedRequest> out;
    for (auto& r : server.requests())
      if (r.target == kFeedbackPath) out.push_back(r);
    return out;
  }

  static std::string message_id(const Error& e) {
    const auto* m = e.find<locale::LocalizedMessage>();
    // Errors without a localized message fall back to their full report, which is why callers
    // search this text for a part instead of comparing it whole.
    return m ? m->id() : e.report();
  }

  // Declared before the store, so the folder outlives the open database: members are destroyed in
  // reverse order.
  test::TempDir root;
  test::TempDir logs;
  test::ScopedEnv env;
  auth::CachedIdentity identity;
  // Optional because the store can be opened only in the constructor's body, once the data root
  // has been set.
  std::optional<history::HistoryStore> store;
  std::shared_ptr<auth::SessionManager> shared_session;
  diagnostic_export::ExportEnvironment diagnostics;
};

TEST_F(FeedbackUpload, PartsAfterARefreshWithOneDiagnosticId) {
  // Exactly the largest size allowed. The refusal test uses one byte more.
  entry(7, kOwnSession, identity.identity, "7.MP3", kMaxAttachmentBytes);
  entry(8, "2e6f7a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b", identity.identity, "8.wav", 10);
  // Answers the first attempt only. The handler then serves the refresh and the second attempt.
  server.enqueue(test::Reply::json(401, R"({"detail":"expired"})"));
  json meta = base_meta(json{{"content", true}, {"audio", true}, {"diagnostics", true}});
  meta["zeta"] = 1;
  meta["original_text"] = "before";
  // Record 8 and audio 7 are different entries, so each attachment can be traced to the id it was
  // chosen by. The meta is passed as a copy and can still be compared with what arrived.
  const auto sent = submit(meta, 8, 7);
  ASSERT_TRUE(sent) << sent.error().report();
  EXPECT_EQ(sent->ticket_no, "FB-000001");
  EXPECT_EQ(sent->id, "f-1");

  const auto attempts = uploads();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(*attempts[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(*attempts[1].header("Authorization"), "Bearer access-2");
  const std::string diagnostic_id = *attempts[0].header("X-Parlino-Diagnostic-ID");
  EXPECT_TRUE(Uuid::parse(diagnostic_id));
  // Both attempts belong to one submission, so the retry has a new token but keeps the diagnostic
  // id.
  EXPECT_EQ(*attempts[1].header("X-Parlino-Diagnostic-ID"), diagnostic_id);

  auto parts = test::read_form(*attempts[1].header("Content-Type"), attempts[1].body);
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  const auto& m = (*parts)[0];
  EXPECT_EQ(m.name, "meta");
  EXPECT_EQ(m.content_type, "application/json");
  // The meta is sent on whole, including members the rules do not know, such as zeta. The json
  // type sorts its keys, which is why client_feedback_id comes first and zeta last.
  EXPECT_EQ(m.data, meta.dump());
  EXPECT_TRUE(m.data.starts_with(R"({"client_feedback_id":)")) << m.data;
  EXPECT_TRUE(m.data.ends_with(R"("zeta":1})")) << m.data;
  // The recording of audioHistoryId, labelled by its extension under the fixed file name.
  const auto& audio = (*parts)[1];
  EXPECT_EQ(audio.name, "audio");
  EXPECT_EQ(audio.file_name, "recording.wav");
  EXPECT_EQ(audio.content_type, "audio/mpeg");
  // The size has to be settled before a single byte is looked at.
  ASSERT_EQ(audio.data.size(), kMaxAttachmentBytes);
  EXPECT_EQ(audio.data[9], static_cast<char>(63));
  // The package of historyId: no event of its recording, so an empty selection in recording scope.
  const auto& zip = (*parts)[2];
  EXPECT_EQ(zip.name, "diagnostics");
  EXPECT_EQ(zip.file_name, "diagnostics.zip");
  EXPECT_EQ(zip.content_type, "application/zip");
  const auto entries = unzip(zip.data);
  ASSERT_EQ(entries.size(), 3u) << zip.data.size();
  EXPECT_EQ(json::parse(entries.at("manifest.json"))["scope"], "recording");
  EXPECT_EQ(json::parse(entries.at("timings.json"))["format"], kTimingsFormat);
  // The only logged event belongs to kOwnSession, while entry 8 has another session id.
  EXPECT_EQ(json::parse(entries.at("timings.json"))["phases"], json::array());
}

TEST_F(FeedbackUpload, TheOwnRecordingOfAnEntryWithAnyKindOfSessionIdIsAttached) {
  // The session id is not a UUID on purpose: what allows the attachment is the owner row, not the
  // form of the id.
  entry(7, "session-7", identity.identity, "7.wav", 10);
  const auto sent = submit(base_meta(json{{"audio", true}}), std::nullopt, 7);
  ASSERT_TRUE(sent) << sent.error().report();
  auto parts = test::read_form(*uploads()[0].header("Content-Type"), uploads()[0].body).value();
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1].name, "audio");
  EXPECT_EQ(parts[1].data.size(), 10u);
}

TEST_F(FeedbackUpload, TimingsOfTheRecordingsEvents) {
  entry(7, kOwnSession, identity.identity, "7.wav", 10);
  ASSERT_TRUE(submit(base_meta(json{{"diagnostics", true}}), 7, std::nullopt));
  auto parts = test::read_form(*uploads()[0].header("Content-Type"), uploads()[0].body).value();
  ASSERT_EQ(parts.size(), 2u);
  const auto timings = json::parse(unzip(parts[1].data).at("timings.json"));
  // Only the event's kind and its timing fields are exported. The session id, the account, the
  // time and the event name are left behind.
  EXPECT_EQ(timings["phases"], (json::array({{{"kind", "trace"}, {"operation", "asr_connect"}, {"phase", "open"},
                                              {"phase_elapsed_ms", 42}}})));
  EXPECT_EQ(json::parse(unzip(parts[1].data).at("manifest.json"))["scope"], "recording");

  // No record: the account's recent events.
  ASSERT_TRUE(submit(base_meta(json{{"diagnostics", true}}), std::nullopt, std::nullopt));
  // Index 1 is the second submission of this test. Without a record id the selection goes by
  // account and time instead of by session.
  parts = test::read_form(*uploads()[1].header("Content-Type"), uploads()[1].body).value();
  EXPECT_EQ(json::parse(unzip(parts[1].data).at("manifest.json"))["scope"], "current_account_last_30_minutes");
}

TEST_F(FeedbackUpload, RefusalsBeforeAnythingIsSent) {
  entry(7, kOwnSession, identity.identity, "7.wav", kMaxAttachmentBytes + 1);
  entry(9, kOtherSession, "https://elsewhere:other-account", "9.wav", 10);
  entry(10, "3e6f7a1b-2c3d-4e5f-8a9b-0c1d2e3f4a5b", identity.identity, "10.wav", 10);
  {
    // entry() always stores a path, so it is cleared afterwards. The block closes this connection
    // before the submissions start.
    auto c = store->connect().value();
    ASSERT_TRUE(c.execute("UPDATE history SET audio_path=NULL WHERE id=10"));
  }
  const json audio = base_meta(json{{"audio", true}});
  json huge = base_meta();
  // The padding alone fills the whole allowance, so the rest of the form is bound to push it over.
  huge["padding"] = std::string(kMaxFormBytes, 'p');
  struct Case {
    std::string what;
    json meta;
    std::optional<std::int64_t> history_id, audio_history_id;
    std::string id;
  };
  // Two rows give only a record id and still expect an audio error, because that id stands in for
  // the missing audio id. The id 0 is refused as invalid, just like no id at all.
  const std::vector<Case> cases = {
      {"one byte past 5 MiB", audio, std::nullopt, 7, std::string(kErrorTooLargeId)},
      {"another account's recording", audio, 9, std::nullopt, "native.diagnostics.recording_account_mismatch"},
      {"no record for the audio", audio, std::nullopt, std::nullopt, std::string(kErrorInvalidId)},
      {"record id 0", audio, 0, std::nullopt, std::string(kErrorInvalidId)},
      {"an entry without audio", audio, 10, std::nullopt, "history entry has no audio"},
      {"a form past 11 MiB", huge, std::nullopt, std::nullopt, std::string(kErrorTooLargeId)},
      {"meta invalid", json{{"problem_type", "slow"}}, 7, 7, std::string(kErrorInvalidId)},
  };
  for (const auto& c : cases) {
    const auto sent = submit(c.meta, c.history_id, c.audio_history_id);
    ASSERT_FALSE(sent) << c.what;
    EXPECT_NE(message_id(sent.error()).find(c.id), std::string::npos) << c.what << ": " << sent.error().report();
  }
  // Each refusal was made locally: not one of the cases reached the server.
  EXPECT_TRUE(uploads().empty());
}

TEST_F(FeedbackUpload, CommandErrorsByStatus) {
  struct Case {
    std::string what;
    test::Reply reply;
    json expected;  // the UiError's id and values, or the command's result
    bool ok = false;
  };
  // The delay is given in seconds and shown in whole minutes, rounded up: 61 s become 2 minutes
  // and 60 s stay 1. Without the header another message is used, one that names no minutes.
  auto limited = [](std::string after) { return test::Reply::json(429, "{}").header("Retry-After", std::move(after)); };
  // A ticket number is what makes a reply a success. An answer with only a ticket passes with a
  // null id, while one with only an id is an error despite its status 200.
  const std::vector<Case> cases = {
      {"only a ticket", test::Reply::json(201, R"({"ticket_no":"T-9"})"), json{{"id", nullptr}, {"ticket_no", "T-9"}}, true},
      {"no ticket", test::Reply::json(200, R"({"id":"x"})"), json{{"id", "native.app.action_failed"}, {"values", json::object()}}},
      {"429 after 61 s", limited("61"), json{{"id", "historyFeedback.errorRateLimitedMinutes"}, {"values", {{"minutes", 2}}}, {"status", 429}}},
      {"429 after 60 s", limited("60"), json{{"id", "historyFeedback.errorRateLimitedMinutes"}, {"values", {{"minutes", 1}}}, {"status", 429}}},
      {"429 without a delay", test::Reply::json(429, "{}"), json{{"id", "historyFeedback.errorRateLimited"}, {"values", json::object()}, {"status", 429}}},
      {"401 twice", test::Reply::json(401, "{}"), json{{"id", "historyFeedback.errorUnauthorized"}, {"values", json::object()}, {"status", 401}}},
      {"413", test::Reply::json(413, "{}"), json{{"id", "historyFeedback.errorTooLarge"}, {"values", json::object()}, {"status", 413}}},
      {"415", test::Reply::json(415, "{}"), json{{"id", "historyFeedback.errorUnsupportedType"}, {"values", json::object()}, {"status", 415}}},
      {"422", test::Reply::json(422, "{}"), json{{"id", "historyFeedback.errorInvalid"}, {"values", json::object()}, {"status", 422}}},
      {"500 with a code", test::Reply::json(500, R"({"detail":{"code":"busy","message":"m"}})"),
       json{{"id", "historyFeedback.errorGeneric"}, {"values", json::object()}, {"code", "busy"}, {"status", 500}}},
  };
  for (const auto& c : cases) {
    // The handler gives the same reply to each attempt, so in the 401 case the upload fails again
    // after the refresh.
    answer_with(c.reply);
    const auto answer = run(app::ui_submit_history_feedback(*store, shared_session, manager, base_meta(), std::nullopt,
                                                            std::nullopt));
    if (c.ok) {
      ASSERT_TRUE(answer) << c.what;
      EXPECT_EQ(*answer, c.expected) << c.what;
      continue;
    }
    ASSERT_FALSE(answer) << c.what;
    json got = answer.error();
    // The diagnostic id differs from one submission to the next, so it is removed before the
    // comparison.
    got.erase("diagnosticId");
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST_F(FeedbackUpload, AnAccountChangeDuringTheUploadIsRefused) {
  // The handler runs while the upload is waiting for its answer, so the account revision moves
  // between the start of the request and its reply. The reply itself is a success with a ticket,
  // yet the command has to report the change.
  server.set_handler([this](const test::RecordedRequest&) {
    manager->advance_account_revision();
    manager->advance_account_revision();
    return test::Reply::json(200, R"({"ticket_no":"T-1"})");
  });
  const auto answer =
      run(app::ui_submit_history_feedback(*store, shared_session, manager, base_meta(), std::nullopt, std::nullopt));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message.id(), "native.auth.accountChanged");
}

TEST_F(FeedbackUpload, TheDevelopmentServiceAnswersOneTicketPerFeedbackId) {
  devserver::FeedbackService service;
  server.set_handler([&](const test::RecordedRequest& r) {
    if (r.target == "/v1/auth/refresh") return token_reply("access-2", 1h);
    // The service gives no answer for targets it does not handle, and those become a 404.
    return service.answer("account", r).value_or(test::Reply::json(404, "{}"));
  });
  entry(7, kOwnSession, identity.identity, "7.ogg", 100);
  const json meta = base_meta(json{{"audio", true}});
  const auto first = submit(meta, 7, std::nullopt);
  ASSERT_TRUE(first) << first.error().report();
  // The same client_feedback_id again, as when a user repeats a submission whose answer got lost.
  // It has to return the first ticket and must not use up a number.
  const auto again = submit(meta, 7, std::nullopt);
  ASSERT_TRUE(again);
  json other = meta;
  other["client_feedback_id"] = "6b0c3c1e-7d2a-4f4e-9b61-0a8d2f6c1e55";
  const auto second = submit(other, 7, std::nullopt);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->ticket_no, "FB-000001");
  EXPECT_EQ(again->ticket_no, "FB-000001");
  EXPECT_EQ(second->ticket_no, "FB-000002");
  const auto received = service.received();
  // Three submissions but two ids, so the repeat was not stored a second time.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].parts[1].content_type, "audio/ogg");

  // Handed to the service directly, without the server, because submit() always sends a multipart
  // form and could not produce this content type.
  test::RecordedRequest plain{"POST", "/v1/feedback", {{"Content-Type", "application/json"}}, "{}"};
  EXPECT_EQ(service.answer("account", plain)->status, 415);
}

}  // namespace
}  // namespace parlino::feedback
