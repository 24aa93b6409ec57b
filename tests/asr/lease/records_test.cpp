/*
 * Checks how permit and capability JSON is decoded into typed records, and what those records hold
 * or print afterwards. The permit tests start from one complete permit, change it as a JSON value
 * or as raw text, and decode the result through a shared helper, so a refusal can be traced to
 * that one change. The capability tests do the same with a service answer and then compare the
 * page form built from the decoded record. Audio limits are checked straight on the policy type,
 * without JSON. No state passes between tests, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "asr/lease/records.h"
#include "core/json.h"

namespace parlino::asr::lease {
namespace {

using nlohmann::json;

// The nine required keys.
json required_permit() {
  return json{{"protocol", "parlino.voice.v1"},
              {"session_id", "6f1c2e8a-33a4-4f0e-9b1a-2a7c5d9e0f11"},
              {"task_id", "b3c1d2e4-1111-4222-8333-944455556666"},
              {"endpoint", "wss://voice.example/v1/voice/sessions/6f1c2e8a-33a4-4f0e-9b1a-2a7c5d9e0f11/stream"},
              {"credential", std::string(32, 'k')},
              {"expires_at", "2025-06-01T12:00:30Z"},
              {"active_not_after", "2025-06-01T12:10:30Z"},
              {"max_session_seconds", 300},
              {"recovery",
               {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 1.5}}}};
}

// The permit text with one member replaced by raw JSON text (or appended when absent).
std::string with_raw(std::string_view key, std::string_view raw) {
  json base = required_permit();
  // Erasing first keeps the key from appearing twice when a required one is replaced, since a
  // repeated known key is itself refused. For an absent key the erase does nothing.
  base.erase(std::string(key));
  std::string text = base.dump();
  // Drops the closing brace so that one more member can follow. Other members remain whichever key
  // was erased, so the comma added next is valid JSON.
  text.pop_back();
  // The raw text is spliced in unparsed, so it can carry what a json value cannot: a repeated key,
  // broken syntax or an exact number spelling. Key "extra" with raw 1,"extra":[2] ends the text in
  // ,"extra":1,"extra":[2]}. The doubled brace in the format is one literal brace.
  return fmt::format("{},\"{}\":{}}}", text, key, raw);
}

Result<AsrLease> read(std::string_view text) { return decode_json<AsrLease>(text); }

TEST(PermitRecordTest, RequiredKeysGetTheirDefaults) {
  auto lease = read(required_permit().dump());
  ASSERT_TRUE(lease) << lease.error().report();
  EXPECT_FALSE(lease->lifetime);
  EXPECT_FALSE(lease->audio_flow);
  EXPECT_EQ(lease->owner_node, "");
  EXPECT_EQ(lease->early_audio_samples, 0u);
  EXPECT_FALSE(lease->recovery_v2 || lease->fast_resume || lease->final_only || lease->finish_target_language ||
               lease->delivery_evidence_v1);
  EXPECT_FALSE(lease->cleanup_context);
  EXPECT_FALSE(lease->cleanup_profile);
  EXPECT_FALSE(lease->deadlines);
  // 1.5 has an exact binary form, so plain equality is enough here.
  EXPECT_EQ(lease->recovery.cleanup_timeout_seconds, 1.5);
}

TEST(PermitRecordTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    bool reads;
    // Left empty when the permit should read, or when the wording of the refusal is not checked.
    std::string error_mentions;
  };
  // Built as text because a json object holds one value per key. Both values are equal, so the
  // refusal is for the repetition and not for a conflict.
  const std::string twice = [] {
    std::string t = required_permit().dump();
    t.pop_back();
    return t + R"(,"task_id":"b3c1d2e4-1111-4222-8333-944455556666"})";
  }();
  // Null is accepted for the optional records lifetime and audio_flow, but not for a string or
  // flag that merely has a default. Integers must be written as plain digits: 1.0 and 1e3 are
  // refused although their values are whole, and 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds. An unsuitable cleanup_context still lets the permit read, while
  // broken syntax inside it fails the whole text.
  const Case cases[] = {
      {"task_id twice, even equal", twice, false, "task_id"},
      {"missing key named", [] { json p = required_permit(); p.erase("credential"); return p.dump(); }(), false, "credential"},
      {"owner_node null", with_raw("owner_node", "null"), false, "owner_node"},
      {"fast_resume null", with_raw("fast_resume", "null"), false, "fast_resume"},
      {"lifetime null", with_raw("lifetime", "null"), true, ""},
      {"audio_flow null", with_raw("audio_flow", "null"), true, ""},
      {"integer written 1.0", with_raw("early_audio_samples", "1.0"), false, "early_audio_samples"},
      {"integer with exponent", with_raw("early_audio_samples", "1e3"), false, "early_audio_samples"},
      {"negative integer", with_raw("max_session_seconds", "-5"), false, "max_session_seconds"},
      {"integer beyond 64 bits", with_raw("max_session_seconds", "18446744073709551616"), false, "max_session_seconds"},
      {"lifetime missing a key", with_raw("lifetime", R"({"start_remaining_ms":1})"), false, "active_remaining_ms"},
      {"unknown keys skipped, repeated too", with_raw("extra", R"(1,"extra":[2])"), true, ""},
      {"trailing text", required_permit().dump() + " x", false, ""},
      {"trailing whitespace", required_permit().dump() + " \n", true, ""},
      {"date without offset", with_raw("expires_at", R"("2025-06-01T12:00:30")"), false, "expires_at"},
      {"context with an extra key: no policy",
       with_raw("cleanup_context", R"({"version":1,"max_payload_bytes":4096,"x":1})"), true, ""},
      {"broken JSON inside cleanup_context", with_raw("cleanup_context", R"({"version":1,)"), false, ""},
  };
  for (const Case& c : cases) {
    auto lease = read(c.text);
    EXPECT_EQ(lease.has_value(), c.reads) << c.name;
    // The error may be read only when decoding failed, and the check above does not stop the loop
    // on a mismatch.
    if (!lease && !c.error_mentions.empty()) {
      EXPECT_NE(lease.error().report().find(c.error_mentions), std::string::npos) << c.name << ": " << lease.error().report();
    }
  }
}

TEST(PermitRecordTest, DatesAreHeldInUtc) {
  // 14:00:30 at +02:00 is 12:00:30 in UTC. The offset itself is not kept, and the output has three
  // decimals even for a whole second.
  auto lease = read(with_raw("expires_at", R"("2025-06-01T14:00:30+02:00")"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(format_rfc3339(lease->expires_at), "2025-06-01T12:00:30.000Z");
}

TEST(PermitRecordTest, CleanupPolicies) {
  struct Case {
    std::string key;
    std::string raw;
    bool policy;
  };
  // An array is read by position, so [1,4096] equals the object form. The two policies differ on
  // unknown members: cleanup_context is dropped for an extra key, cleanup_profile ignores it.
  const Case cases[] = {
      {"cleanup_context", R"({"version":1,"max_payload_bytes":4096})", true},
      {"cleanup_context", R"([1,4096])", true},
      {"cleanup_context", R"({"version":1,"max_payload_bytes":0})", false},
      {"cleanup_context", R"({"version":2,"max_payload_bytes":4096})", false},
      {"cleanup_context", R"({"version":256,"max_payload_bytes":4096})", false},
      {"cleanup_context", R"({"version":1,"max_payload_bytes":4096,"x":1})", false},
      {"cleanup_context", R"("v1")", false},
      {"cleanup_context", R"(null)", false},
      {"cleanup_profile", R"({"version":1,"max_prompt_chars":500,"x":1})", true},
      {"cleanup_profile", R"({"version":1})", false},
  };
  for (const Case& c : cases) {
    auto lease = read(with_raw(c.key, c.raw));
    // The permit has to read in every row; an unusable policy costs the policy alone, not the
    // lease.
    ASSERT_TRUE(lease) << c.raw;
    const bool has = c.key == "cleanup_context" ? lease->cleanup_context.has_value() : lease->cleanup_profile.has_value();
    EXPECT_EQ(has, c.policy) << c.key << " " << c.raw;
  }
  auto lease = read(with_raw("cleanup_context", R"({"version":1,"max_payload_bytes":4096})"));
  EXPECT_EQ(lease->cleanup_context, (CleanupContextPolicy{1, 4096}));
}

TEST(PermitRecordTest, ValidatedLimits) {
  struct Case {
    std::uint64_t frame;
    std::uint64_t window;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> limits;
    std::string_view message;
  };
  // The accepted rows fit (frame - 12) / 2: 3212 gives 1600 and 3214 gives 1601, while the window
  // passes through unchanged. 3213 is large enough but odd, so it is refused. A window of 1599 is
  // one too small. In the last row both values are bad and the frame error is the one reported,
  // which fixes the order of the checks.
  const Case cases[] = {
      {3212, 1600, std::pair<std::uint64_t, std::uint64_t>{1600, 1600}, ""},
      {3214, 1600, std::pair<std::uint64_t, std::uint64_t>{1601, 1600}, ""},
      {3211, 1600, std::nullopt, kInvalidFrameLimit},
      {3213, 1600, std::nullopt, kInvalidFrameLimit},
      {4000, 1599, std::nullopt, kInvalidConfirmationWindow},
      {100, 10, std::nullopt, kInvalidFrameLimit},
  };
  for (const Case& c : cases) {
    auto limits = AudioFlowPolicy{c.frame, c.window}.validated_limits();
    if (c.limits) {
      ASSERT_TRUE(limits) << c.frame;
      EXPECT_EQ(*limits, *c.limits);
    } else {
      ASSERT_FALSE(limits) << c.frame;
      EXPECT_EQ(limits.error().message(), c.message);
    }
  }
}

json required_capabilities() {
  // In nlohmann's brace syntax a list becomes an object only if each element is a pair that starts
  // with a string. The two language codes therefore form an array, while the audio members form an
  // object.
  return json{{"protocol", "parlino.voice.v1"},
              {"audio", {{"encoding", "pcm_s16le"}, {"sample_rate", 16000}, {"channels", 1}}},
              {"languages", {"en", "de"}},
              {"max_languages", 3},
              {"hotwords", true},
              {"max_session_seconds", 600},
              {"recovery",
               {{"minimum_seconds", 5}, {"duration_multiplier", 1}, {"overhead_seconds", 2}, {"cleanup_timeout_seconds", 0}}}};
}

TEST(CapabilitiesRecordTest, PageFormHasEveryKeyWithDefaults) {
  json answer = required_capabilities();
  answer["unknown"] = "dropped";
  auto caps = decode_json<VoiceCapabilities>(answer.dump());
  ASSERT_TRUE(caps) << caps.error().report();
  const json page = capabilities_page_json(*caps);
  // Seven required keys plus six optional ones: four that default to null and two that default to
  // an empty list. The unknown key would make it fourteen.
  EXPECT_EQ(page.size(), 13u);
  EXPECT_FALSE(page.contains("unknown"));
  for (auto key : {"audio_flow", "translation_catalog_version", "cleanup_context", "cleanup_profile"})
    EXPECT_TRUE(page.at(key).is_null()) << key;
  EXPECT_EQ(page.at("output_modes"), json::array());
  EXPECT_EQ(page.at("translation_languages"), json::array());
  EXPECT_EQ(page.at("audio"), answer.at("audio"));
  EXPECT_EQ(page.at("recovery").at("cleanup_timeout_seconds"), 0.0);
}

TEST(CapabilitiesRecordTest, ReadingRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    bool reads;
  };
  // Each change is applied to a fresh answer. As in the permit, an unsupported cleanup_context
  // version does not stop the reading, and 256 is one above the largest unsigned 8-bit value.
  const Case cases[] = {
      {"hotwords missing", [](json& j) { j.erase("hotwords"); }, false},
      {"hotwords null", [](json& j) { j["hotwords"] = nullptr; }, false},
      {"output_modes null", [](json& j) { j["output_modes"] = nullptr; }, false},
      {"language not a string", [](json& j) { j["languages"] = json::array({"en", 1}); }, false},
      {"catalog version null", [](json& j) { j["translation_catalog_version"] = nullptr; }, true},
      {"context version 2", [](json& j) { j["cleanup_context"] = {{"version", 2}, {"max_payload_bytes", 9}}; }, true},
      {"channels above 8 bits", [](json& j) { j["audio"]["channels"] = 256; }, false},
  };
  for (const Case& c : cases) {
    json answer = required_capabilities();
    c.change(answer);
    EXPECT_EQ(decode_json<VoiceCapabilities>(answer.dump()).has_value(), c.reads) << c.name;
  }
  json mixed = required_capabilities();
  // A translation language may be a bare code or an object with code and label. Each entry must
  // come back in the form it arrived in, so the page output equals the input.
  mixed["translation_languages"] = json::array({"fr", {{"code", "pt-BR"}, {"label", "Português"}}});
  auto caps = decode_json<VoiceCapabilities>(mixed.dump());
  ASSERT_TRUE(caps);
  EXPECT_EQ(capabilities_page_json(*caps).at("translation_languages"), mixed["translation_languages"]);
}

}  // namespace
}  // namespace parlino::asr::lease
