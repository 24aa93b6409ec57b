#include <gtest/gtest.h>

#include <thread>

#include "support/temp_dir.h"
#include "updates/audit_store.h"

namespace parlino::updates {
namespace {

using store::NewUpdateRecord;
using store::UpdateStore;

const std::string kHash(64, 'a');

struct AuditFixture {
  test::TempDir dir;
  UpdateStore store{dir / "update-audit.db"};
  nlohmann::json payload = {{"schemaVersion", 1}, {"releaseSequence", 7}};

  NewUpdateRecord record(std::string_view key, std::string_view status = "discovered",
                         std::optional<std::string_view> error = std::nullopt) const {
    return NewUpdateRecord{"app", "1.2.3", "stable", status, kHash, payload, key, error};
  }
  Result<store::UpdateRecord> advance(std::string_view key, std::string_view from, std::string_view to,
                                      std::optional<std::string_view> error = std::nullopt) const {
    return store.transition_update(key, from, to, payload, error);
  }
};

TEST(AuditStore, RecordingIsIdempotentAndRefusesAReusedKey) {
  AuditFixture f;
  auto first = f.store.record_update(f.record("update:app:7:0011223344556677"));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->status, "discovered");
  EXPECT_EQ(first->created_at, first->updated_at);
  EXPECT_EQ(first->created_at.size(), 24u);
  EXPECT_EQ(first->created_at.back(), 'Z');

  const std::string upper(64, 'A');
  auto same = NewUpdateRecord{"app", "1.2.3", "stable", "discovered", upper, f.payload, "update:app:7:0011223344556677",
                              std::nullopt};
  auto again = f.store.record_update(same);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);

  const nlohmann::json other_payload = {{"schemaVersion", 2}};
  const NewUpdateRecord reused[] = {
      {"app", "1.2.3", "stable", "downloaded", kHash, f.payload, "update:app:7:0011223344556677", std::nullopt},
      {"app", "1.2.3", "stable", "discovered", kHash, other_payload, "update:app:7:0011223344556677", std::nullopt},
      {"app", "1.2.3 ", "stable", "discovered", kHash, f.payload, "update:app:7:0011223344556677", std::nullopt},
      {"app", "1.2.3", "beta", "discovered", kHash, f.payload, "update:app:7:0011223344556677", std::nullopt},
  };
  for (const auto& r : reused)
    EXPECT_EQ(f.store.record_update(r).error().message(), "update idempotency key was reused for different state");
  EXPECT_EQ(*f.store.update_record("update:app:7:0011223344556677").value(), *first);

  auto upper_row = f.store.record_update(
      NewUpdateRecord{"app", "2", "beta", "discovered", upper, f.payload, "k2", std::nullopt});
  ASSERT_TRUE(upper_row);
  EXPECT_EQ(upper_row->manifest_hash, kHash);
}

TEST(AuditStore, ValidationRefusesBeforeTheFileIsOpened) {
  AuditFixture f;
  const nlohmann::json big = std::string(65536 - 2, 'x');
  const nlohmann::json too_big = std::string(65536 - 1, 'x');
  const std::string v96(96, 'v');
  const std::string v97(97, 'v');
  const std::string k256(256, 'k');
  const std::string k257(257, 'k');
  // Named: a record holds views of its texts.
  const std::string short_hash = kHash.substr(1);
  const std::string long_hash = kHash + "a";
  const std::string bad_hash = "g" + kHash.substr(1);
  struct Case {
    NewUpdateRecord record;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"App", "1", "stable", "discovered", kHash, f.payload, "a", std::nullopt}, "invalid update component"},
      {{"app", "1", "test", "discovered", kHash, f.payload, "a", std::nullopt}, "invalid update channel"},
      {{"app", "1", "Stable", "discovered", kHash, f.payload, "a", std::nullopt}, "invalid update channel"},
      {{"app", "1", "stable", "Staged", kHash, f.payload, "a", std::nullopt}, "invalid update status"},
      {{"app", "1", "stable", "discovered", kHash, f.payload, "a b", std::nullopt},
       "update identifier contains unsafe characters"},
      {{"app", "1", "stable", "discovered", kHash, f.payload, "a/b", std::nullopt},
       "update identifier contains unsafe characters"},
      {{"app", "1", "stable", "discovered", kHash, f.payload, "\xc3\xa9", std::nullopt},
       "update identifier contains unsafe characters"},
      {{"app", "1", "stable", "discovered", kHash, f.payload, k257, std::nullopt},
       "update identifier contains unsafe characters"},
      {{"app", "1", "stable", "discovered", short_hash, f.payload, "a", std::nullopt},
       "update manifest hash is not a SHA-256 digest"},
      {{"app", "1", "stable", "discovered", long_hash, f.payload, "a", std::nullopt},
       "update manifest hash is not a SHA-256 digest"},
      {{"app", "1", "stable", "discovered", bad_hash, f.payload, "a", std::nullopt},
       "update manifest hash is not a SHA-256 digest"},
      {{"app", v97, "stable", "discovered", kHash, f.payload, "a", std::nullopt},
       "update version is empty, too long, or contains a null byte"},
      {{"app", "   ", "stable", "discovered", kHash, f.payload, "a", std::nullopt},
       "update version is empty, too long, or contains a null byte"},
      {{"app", std::string_view("1\0", 2), "stable", "discovered", kHash, f.payload, "a", std::nullopt},
       "update version is empty, too long, or contains a null byte"},
      {{"app", "1", "stable", "failed", kHash, f.payload, "a", std::nullopt},
       "failed update requires a privacy-safe reason code"},
      {{"app", "1", "stable", "staged", kHash, f.payload, "a", "storage_unavailable"},
       "non-failed update cannot store an error message"},
      {{"app", "1", "stable", "discovered", kHash, too_big, "a", std::nullopt}, "update audit payload is too large"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.store.record_update(c.record).error().message(), c.error) << c.error;
  EXPECT_FALSE(std::filesystem::exists(f.store.path()));
  EXPECT_TRUE(f.store.record_update({"app", v96, "stable", "discovered", kHash, big, k256, std::nullopt}));
  EXPECT_TRUE(f.store.record_update({"app", "1", "beta", "failed", kHash, f.payload, "b", "invalid_signature"}));
}

TEST(AuditStore, TransitionsFollowTheTableAndCompareAndSet) {
  AuditFixture f;
  ASSERT_TRUE(f.store.record_update(f.record("k")));
  EXPECT_EQ(f.advance("k", "discovered", "staged").error().message(), "invalid update state transition");
  EXPECT_EQ(f.advance("k", "discovered", "failed").error().message(), "failed update requires a privacy-safe reason code");
  EXPECT_EQ(f.advance("k", "discovered", "downloaded", "x").error().message(),
            "non-failed update cannot store an error message");
  ASSERT_TRUE(f.advance("k", "discovered", "downloaded"));
  ASSERT_TRUE(f.advance("k", "downloaded", "verified"));
  ASSERT_TRUE(f.advance("k", "verified", "staged"));
  EXPECT_EQ(f.advance("k", "staged", "staged").error().message(), "invalid update state transition");
  // Repeating a made transition answers the stored row; with another payload it conflicts.
  auto repeated = f.advance("k", "verified", "staged");
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->status, "staged");
  EXPECT_EQ(f.store.transition_update("k", "verified", "staged", {{"other", 1}}, std::nullopt).error().message(),
            "update state compare-and-swap conflict");
  EXPECT_EQ(f.advance("missing", "verified", "staged").error().message(), "update state compare-and-swap conflict");

  // "failed" goes back to "discovered" only after a storage failure.
  struct Retry {
    std::string key;
    std::optional<std::string_view> reason;
    bool allowed;
  };
  const Retry retries[] = {{"r1", "storage_unavailable", true}, {"r2", "invalid_signature", false}};
  for (const auto& r : retries) {
    ASSERT_TRUE(f.store.record_update(f.record(r.key)));
    ASSERT_TRUE(f.advance(r.key, "discovered", "failed", r.reason));
    auto back = f.advance(r.key, "failed", "discovered");
    EXPECT_EQ(back.has_value(), r.allowed) << r.key;
    if (!r.allowed) {
      EXPECT_EQ(back.error().message(), "only storage failures can retry update staging");
    }
  }
}

TEST(AuditStore, ConcurrentTransitionsLetExactlyOneWin) {
  AuditFixture f;
  for (int round = 0; round < 5; ++round) {
    const std::string key = "race-" + std::to_string(round);
    ASSERT_TRUE(f.store.record_update(f.record(key)));
    std::vector<Result<store::UpdateRecord>> results(2, fail("not run"));
    std::thread a([&] { results[0] = f.store.transition_update(key, "discovered", "downloaded", {{"by", "a"}}, std::nullopt); });
    std::thread b([&] { results[1] = f.store.transition_update(key, "discovered", "failed", {{"by", "b"}}, "storage_unavailable"); });
    a.join();
    b.join();
    const int wins = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    EXPECT_EQ(wins, 1);
    for (const auto& r : results)
      if (!r) {
        EXPECT_EQ(r.error().message(), "update state compare-and-swap conflict");
      }
    const auto row = f.store.update_record(key).value().value();
    EXPECT_EQ(row.status, results[0] ? "downloaded" : "failed");
  }
}

TEST(AuditStore, ListsNewestFirstWithinTheCapAndFailsOnABrokenPayload) {
  AuditFixture f;
  for (int i = 0; i < 205; ++i) ASSERT_TRUE(f.store.record_update(f.record("k" + std::to_string(i))));
  EXPECT_EQ(f.store.update_records(0)->size(), 1u);
  EXPECT_EQ(f.store.update_records(1000)->size(), 200u);
  {
    auto c = f.store.connect().value();
    ASSERT_TRUE(c.execute("UPDATE agent_update_records SET created_at='2030-01-01T00:00:00.000Z' "
                          "WHERE idempotency_key IN ('k1','k2')"));
  }
  const auto top = f.store.update_records(2).value();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_GT(top[0].id, top[1].id);
  EXPECT_TRUE(top[0].idempotency_key == "k1" || top[0].idempotency_key == "k2");
  {
    auto c = f.store.connect().value();
    ASSERT_TRUE(c.execute("UPDATE agent_update_records SET payload_json='{' WHERE idempotency_key='k1'"));
  }
  EXPECT_FALSE(f.store.update_records(200));
  EXPECT_FALSE(f.store.update_record("k1"));
  EXPECT_TRUE(f.store.update_record("k4"));
}

}  // namespace
}  // namespace parlino::updates
