#include <limits>

#include "log_fixture.h"

namespace parlino::development_log::test {
namespace {

using log::Field;
using log::Level;

class CaptureTest : public ::testing::Test {
 protected:
  std::optional<nlohmann::json> capture(Level level, std::string target, std::vector<Field> fields,
                                        std::source_location location = std::source_location::current()) {
    const log::Event event{level, std::move(target), "a message with free text", std::move(fields), location};
    return capture_record(event, *state);
  }
  nlohmann::json fields_of(std::vector<Field> fields) {
    auto record = capture(Level::Warn, "parlino_client::session", std::move(fields));
    return record ? (*record)["fields"] : nlohmann::json();
  }

  parlino::test::TempDir dir;
  Seams seams;
  std::shared_ptr<LogState> state = idle_state(dir.path(), seams);
};

TEST_F(CaptureTest, EventsWithoutKeptFieldsAreWrittenOnlyAtWarnAndAbove) {
  EXPECT_FALSE(capture(Level::Info, "parlino_client::session", {}));
  const auto warned = capture(Level::Warn, "parlino_client::session", {});
  ASSERT_TRUE(warned);
  EXPECT_EQ((*warned)["kind"], "unclassified_error");
  EXPECT_EQ((*warned)["fields"], nlohmann::json::object());
  EXPECT_EQ((*warned)["level"], "WARN");
  EXPECT_FALSE(warned->contains("filtered_fields"));
  EXPECT_FALSE(warned->contains("message"));
  EXPECT_EQ(warned->dump().find("free text"), std::string::npos);

  // Another module's events pass only at WARN and ERROR, named as they are.
  EXPECT_FALSE(capture(Level::Info, "hyper::client", {{"status", "ok"}}));
  const auto library = capture(Level::Error, "hyper::client", {{"status", "ok"}});
  ASSERT_TRUE(library);
  EXPECT_EQ((*library)["component"], "hyper::client");
  EXPECT_EQ((*library)["kind"], "trace");
  EXPECT_TRUE(capture(Level::Info, "parlino", {{"status", "ok"}}));

  EXPECT_EQ((*capture(Level::Warn, std::string(129, 'a'), {}))["component"], "unknown");
  EXPECT_EQ((*capture(Level::Warn, "parlino-client", {}))["component"], "unknown");
  EXPECT_EQ((*capture(Level::Warn, "", {}))["component"], "");
}

TEST_F(CaptureTest, NumbersPassOnlyUnderKnownNamesWithinTheirRanges) {
  struct Case {
    std::string name;
    log::FieldValue value;
    bool kept;
  };
  const std::int64_t tera = 1'000'000'000'000;
  const std::vector<Case> cases = {
      {"press_to_entry_ms", tera, true},
      {"press_to_entry_ms", tera + 1, false},
      {"press_to_entry_ms", -1, false},
      {"voice_bar_x", -10000, true},
      {"voice_bar_x", -10001, false},
      {"selected_chars", 20000, true},
      {"selected_chars", 20001, false},
      {"os_error_code", std::numeric_limits<std::int32_t>::min(), true},
      {"os_error_code", std::int64_t{2147483648}, false},
      {"elapsed_ms", std::uint64_t{9223372036854775808u}, false},
      {"elapsed_ms", std::uint64_t{9223372036854775807u}, false},
      {"elapsed_ms", std::uint64_t{5}, true},
      {"replayed_samples", 3, true},
      {"not_a_number_name", 3, false},
      {"saved", true, true},
      {"some_flag", true, false},
      {"error_kind", 1.5, true},
      {"cancel_source", 1.5, false},
      {"cancel_source", "escape", true},
      {"tls_peer_certificate_sha256", std::string(64, 'a'), true},
  };
  for (const auto& c : cases) {
    const auto fields = fields_of({{c.name, c.value}});
    EXPECT_EQ(fields.contains(c.name), c.kept) << c.name << " = " << c.value.to_string();
  }
  EXPECT_EQ(fields_of({{"error_kind", 1.5}})["error_kind"], "1.5");
  EXPECT_EQ(fields_of({{"error_kind", 2.0}})["error_kind"], "2.0");
  EXPECT_EQ(fields_of({{"saved", false}})["saved"], false);
}

TEST_F(CaptureTest, RejectedFieldsAreCountedAndListed) {
  std::vector<Field> fields;
  for (int i = 0; i < 16; ++i) fields.push_back({fmt::format("free_{}", i), "text"});
  fields.push_back({std::string(100, 'n'), "text"});
  fields.push_back({"free_0", "again"});
  fields.push_back({"status", "ok"});
  const auto record = *capture(Level::Info, "parlino_client::history", fields);
  EXPECT_EQ(record["filtered_field_count"], 18);
  ASSERT_EQ(record["filtered_fields"].size(), 16u);
  EXPECT_EQ(record["filtered_fields"][0], "free_0");

  const auto cut = *capture(Level::Info, "parlino_client::history", {{std::string(100, 'n'), 1}, {"status", "ok"}});
  EXPECT_EQ(cut["filtered_fields"][0], std::string(64, 'n'));
}

TEST_F(CaptureTest, IdentifiersAreNormalisedUuids) {
  const std::string id = "5A1B2C3D-0000-4000-8000-00000000ABCD";
  const auto fields = fields_of({{"recording_id", "\"" + id + "\""},
                                 {"task_id", "{5a1b2c3d-0000-4000-8000-00000000abcd}"},
                                 {"session_id", "urn:uuid:5a1b2c3d-0000-4000-8000-00000000abcd"},
                                 {"operation_id", "5a1b2c3d000040008000000000000abcd"},
                                 {"diagnostic_id", ""}});
  EXPECT_EQ(fields["recording_id"], "5a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(fields["task_id"], "5a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_EQ(fields["session_id"], "5a1b2c3d-0000-4000-8000-00000000abcd");
  EXPECT_FALSE(fields.contains("operation_id"));  // 33 digits
  EXPECT_FALSE(fields.contains("diagnostic_id"));

  const auto record = *capture(Level::Warn, "parlino_client::session", {{"recording_id", "rec-1"}, {"task_id", ""}});
  EXPECT_EQ(record["filtered_fields"], nlohmann::json::array({"recording_id"}));
  EXPECT_EQ(record["filtered_field_count"], 1);
}

TEST_F(CaptureTest, TheBoundAccountAndTheSourceLocationAreRecorded) {
  const std::string id = "5a1b2c3d-0000-4000-8000-00000000abcd";
  bind_recording_in(*state, "5A1B2C3D-0000-4000-8000-00000000ABCD", "account-1");
  bind_recording_in(*state, id, "account-2");  // the first binding stays
  const auto record = *capture(Level::Info, "parlino_client::session", {{"recording_id", id}});
  EXPECT_EQ(record["account"], account_fingerprint("account-1"));
  EXPECT_EQ(record["account"].get<std::string>().size(), 64u);
  // This file is not one of the program's sources: its line is kept, its path is not.
  EXPECT_FALSE(record.contains("source_file"));
  EXPECT_GT(record["source_line"].get<int>(), 0);

  // Capacity: the first of 4097 recordings and of 33 keyboard contexts is forgotten.
  auto fresh = idle_state(dir.path(), seams);
  std::vector<std::string> ids;
  for (int i = 0; i < 4097; ++i) ids.push_back(Uuid::new_v4().to_string());
  for (const auto& each : ids) bind_recording_in(*fresh, each, "acct");
  EXPECT_FALSE(fresh->account_for_fields({{"recording_id", ids[0]}}));
  EXPECT_TRUE(fresh->account_for_fields({{"task_id", ids[1]}}));
  std::vector<std::string> contexts;
  for (int i = 0; i < 33; ++i) contexts.push_back(Uuid::new_v4().to_string());
  for (const auto& each : contexts) bind_keyboard_context_in(*fresh, each, "acct");
  EXPECT_FALSE(fresh->account_for_fields({{"keyboard_context_id", contexts[0]}}));
  EXPECT_TRUE(fresh->account_for_fields({{"keyboard_context_id", contexts[1]}}));
}

TEST(SafeSourceFile, NormalisesPathsUnderTheSourceFolder) {
  EXPECT_EQ(safe_source_file("..\\src\\session\\start.cpp"), "client/src/session/start.cpp");
  EXPECT_EQ(safe_source_file("/build/x/client/src/a.cpp"), "client/src/a.cpp");
  EXPECT_FALSE(safe_source_file("/usr/include/c++/12/bits/stl_vector.h"));
  EXPECT_FALSE(safe_source_file("../src/" + std::string(160, 'a')));
  EXPECT_FALSE(safe_source_file("../src/../etc/passwd"));
  EXPECT_FALSE(safe_source_file("../src/a b.cpp"));
  EXPECT_EQ(safe_source_file(PARLINO_TEST_SOURCE_DIR "/src/session/start.cpp"), "client/src/session/start.cpp");
  EXPECT_FALSE(safe_source_file(std::source_location::current().file_name()));
}

TEST(SafeEnum, ValuesFollowTheFieldsRules) {
  struct Case {
    std::string_view name;
    std::string value;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {"no_such_field", "ok", false},
      {"tls_alpn", "h2", true},
      {"tls_alpn", "H2", false},
      {"output_state", "AwaitingUserCopy", true},
      {"output_state", "awaiting_user_copy", false},
      {"status", "\"ok\"", false},
      {"insert_verify_reason", "", true},
      {"insert_verify_reason", "target_changed", true},
      {"insert_verify_reason", "Target", false},
      {"insert_verify_reason", std::string(33, 'a'), false},
      {"voice_bar_mode", "compact-bar", true},
      {"voice_bar_mode", "compact_bar", false},
      {"code", "E_FAIL", true},
      {"code", "A1.2.3", true},
      {"code", "1abc", false},
      {"code", "a b", false},
      {"code", std::string(81, 'a'), false},
      {"error_kind", "timed_out", true},
      {"error_kind", "123", true},
      {"error_kind", "", false},
      {"error_kind", std::string(97, 'a'), false},
      {"tls_cipher_suite", "TLS13_AES_128_GCM_SHA256", true},
      {"tls_cipher_suite", "TLS1.3", false},
      {"tls_cipher_suite", "a-b", false},
      {"requested_device_hash", std::string(64, 'A'), true},
      {"requested_device_hash", std::string(63, 'a'), false},
      {"requested_device_hash", std::string(65, 'a'), false},
      {"final_target_language", "none", true},
      {"final_target_language", "zh-Hans", true},
      {"final_target_language", "pt-BR", true},
      {"final_target_language", "z", false},
      {"final_target_language", "pt-", false},
      {"final_target_language", "pt--BR", false},
      {"final_target_language", "1pt", false},
      {"final_target_language", std::string(17, 'a'), false},
      {"error_chain_types", "none", true},
      {"error_chain_types", "context", true},
      {"error_chain_types", "http_client.io.tls.json", true},
      {"error_chain_types", "context..io", false},
      {"error_chain_types", ".io", false},
      {"error_chain_types", "io.", false},
      {"error_chain_types", "IO", false},
      {"error_chain_types", "", false},
      {"error_chain_types", "io.io.io.io.io.io.io", false},
      {"selection_outcome", "provider-failure:worker-unavailable", true},
      {"selection_outcome", "provider-failure:other", false},
      {"stop_reason", "process_exit", true},
      {"to_mode", "raw_translate", true},
      {"startup_window", "voice-bar", true},
      {"checkpoint_status", "timed_out", true},
      {"operation", "voice_log_recovery", true},
      {"build_id", "unknown", true},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_enum(c.name, c.value), c.admitted) << c.name << " = " << c.value;
}

TEST(SafeBuildId, AcceptsTheBuildsForms) {
  for (std::string_view good : {"unknown", "0123abcd-42", "0123ABCD-dirty-7", "source-1", "deadbeef-0001",
                                "deadbeef-18446744073709551615"})
    EXPECT_TRUE(safe_build_id(good)) << good;
  for (const std::string& bad : std::vector<std::string>{"0123abcd-", "0123abc-1", "0123abcd-+1",
                                                         "0123abcd-dirty-dirty-1", "0123abcd",
                                                         "deadbeef-18446744073709551616", "source-" + std::string(30, '1')})
    EXPECT_FALSE(safe_build_id(bad)) << bad;
}

TEST(SafeExportFields, KeepsWhatTheLiveRulesKeep) {
  const auto kept = safe_export_fields({{"elapsed_ms", 5},
                                        {"ratio", 0.5},
                                        {"status", nullptr},
                                        {"stage", nlohmann::json::array()},
                                        {"saved", true},
                                        {"recording_id", "5A1B2C3D-0000-4000-8000-00000000ABCD"},
                                        {"pcm_samples", 18446744073709551615u},
                                        {"free", "text"}});
  EXPECT_EQ(kept, (nlohmann::json{{"elapsed_ms", 5},
                                  {"saved", true},
                                  {"recording_id", "5a1b2c3d-0000-4000-8000-00000000abcd"}}));
  EXPECT_EQ(safe_export_fields(nlohmann::json::object()), nlohmann::json::object());
  EXPECT_EQ(safe_export_fields("text"), nlohmann::json::object());
  EXPECT_EQ(safe_export_fields(nullptr), nlohmann::json::object());
}

TEST(RequiredVoiceMetadata, AdmitsVoicePathEventsAndDeclaredIdentifiers) {
  const std::vector<Field> with_recording = {{"recording_id", "x"}};
  const std::vector<Field> plain = {{"status", "ok"}};
  struct Case {
    Level level;
    std::string_view target;
    const std::vector<Field>* fields;
    bool admitted;
  };
  const std::vector<Case> cases = {
      {Level::Info, "parlino_client::asr::parlino", &plain, true},
      {Level::Warn, "parlino_client::audio", &plain, true},
      {Level::Info, "parlino_client::app::macos_termination::x", &plain, true},
      {Level::Info, "parlino_client::app", &plain, false},
      {Level::Info, "parlino_client::assistant", &plain, false},
      {Level::Info, "parlino_client::history", &plain, false},
      {Level::Info, "parlino_client::history", &with_recording, true},
      {Level::Info, "parlino_client::updates", &with_recording, true},
      {Level::Debug, "parlino_client::asr", &with_recording, false},
      {Level::Info, "other::asr", &with_recording, false},
      {Level::Info, "parlino", &with_recording, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(required_voice_metadata({c.level, c.target, std::span<const Field>(*c.fields)}), c.admitted)
        << c.target;
}

}  // namespace
}  // namespace parlino::development_log::test
