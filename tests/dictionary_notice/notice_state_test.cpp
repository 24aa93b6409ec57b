// The learned-term notice's model: which entries qualify, the queue's replacement and account
// rules, the timer step's decisions, the validation outcome and the entry-action checks.
#include <gtest/gtest.h>

#include "dictionary_notice/notice_state.h"

namespace parlino::dictionary_notice {
namespace {

using nlohmann::json;
using Kind = NoticeEffect::Kind;

// Builds an entry that passes is_notifiable_entry, so a case can spoil one field and pin the
// refusal on it. The version is written to both activation_version and version, so the two agree
// unless a test overrides one of them.
json learned(std::string id = "e1", std::uint64_t version = 3, std::string activation = "a1") {
  return json{{"id", id},
              {"term", "Kyoto"},
              {"zone", "hot"},
              {"state", "active"},
              {"activation_id", activation},
              {"activation_kind", "auto_learned"},
              {"activation_version", version},
              {"version", version},
              {"can_undo", true},
              {"creation_operation_id", "op1"}};
}

// Takes the entry by value, so the caller's copy stays intact and calls can nest: with(with(ok,
// "version", -3), "activation_version", -3) changes two fields of one copy. A key that is not
// there yet is added.
json with(json entry, std::string_view key, json value) {
  entry[std::string(key)] = std::move(value);
  return entry;
}
// Removing a key is a different case from setting it to null: the table below has both for
// activation_id.
json without(json entry, std::string_view key) {
  entry.erase(std::string(key));
  return entry;
}

TEST(NoticeEntry, NotifiableOnlyWhenEveryConditionHolds) {
  const json ok = learned();
  struct Case {
    const char* what;
    json entry;
    bool notifiable;
  };
  // The negative version is set in both fields, so a mismatch between them cannot be what refuses
  // it. The camel-case row also shows that whole numbers pass as ids and that an entry without a
  // state can qualify.
  const Case cases[] = {
      {"learned and active", ok, true},
      {"camel-case keys", json{{"id", 7}, {"term", "Kyoto"}, {"zoneName", "hot"}, {"activationId", 9},
                               {"activationKind", "auto_learned"}, {"activationVersion", 2}, {"expectedVersion", 2},
                               {"canUndo", true}}, true},
      {"state not a string", with(ok, "state", 5), true},
      {"zone candidate", with(ok, "zone", "candidate"), false},
      {"zone wins over zoneName", with(with(ok, "zone", "candidate"), "zoneName", "hot"), false},
      {"state disabled", with(ok, "state", "disabled"), false},
      {"versions differ", with(ok, "version", 4), false},
      {"manual activation", with(ok, "activation_kind", "manual"), false},
      {"cannot undo", with(ok, "can_undo", false), false},
      {"can undo as text", with(ok, "can_undo", "true"), false},
      {"blank term", with(ok, "term", " \t "), false},
      {"empty id", with(ok, "id", ""), false},
      {"fractional id", with(ok, "id", 1.5), false},
      {"negative version", with(with(ok, "version", -3), "activation_version", -3), false},
      {"null activation id hides the camel-case one", with(with(ok, "activation_id", nullptr), "activationId", "a1"), false},
      {"no activation id", without(ok, "activation_id"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_notifiable_entry(c.entry), c.notifiable) << c.what;
  // Whole numbers become their decimal text and a boolean gives no value, in line with the table
  // above, where id 7 passes.
  EXPECT_EQ(scalar_string(json(-12)), "-12");
  EXPECT_EQ(scalar_string(json(true)), std::nullopt);
}

TEST(NoticeQueue, ReplacementDuplicatesAndAccountChange) {
  NoticeState s;
  // After these three calls the queue has gone from [e1/a1] to [e1/a1, e2/b1] to [e2/b1, e1/a2].
  s.enqueue("u1", 2, learned("e1", 3, "a1"));
  s.enqueue("u1", 2, learned("e2", 1, "b1"));
  s.enqueue("u1", 2, learned("e1", 4, "a2"));  // same id, new activation: replaces, goes to the end
  // Asserted rather than expected, because the next lines index into the queue.
  ASSERT_EQ(s.queue.size(), 2u);
  EXPECT_EQ(s.queue[0]["id"], "e2");
  EXPECT_EQ(s.queue[1]["activation_id"], "a2");

  s.enqueue("u1", 2, learned("e2", 1, "b1"));  // the same activation again: ignored
  EXPECT_EQ(s.queue.size(), 2u);
  s.enqueue("u1", 2, without(learned("e9"), "id"));  // no id: dropped
  EXPECT_EQ(s.queue.size(), 2u);

  s.ready = true;
  // The step takes e2 from the front into its payload, so e1 alone is left waiting. That is why
  // the size checked below is 1.
  auto first = s.step(true);
  // Put on show by hand instead of through finish_validation, so the validation that step began is
  // still open when the account changes; the ticket has to be gone afterwards too.
  s.current = Notice{first.payload["noticeId"], "u1", first.payload["entries"][0], 2};
  s.enqueue("u1", 2, learned("e2", 1, "b1"));  // the notice on show's activation
  EXPECT_EQ(s.queue.size(), 1u);

  s.enqueue("u2", 2, learned("e5"));  // another account empties queue and notice first
  EXPECT_EQ(s.account_id, "u2");
  ASSERT_EQ(s.queue.size(), 1u);
  EXPECT_EQ(s.queue[0]["id"], "e5");
  EXPECT_FALSE(s.current);
  EXPECT_FALSE(s.validation_ticket);
}

TEST(NoticeStep, DecisionsOfTheTimer) {
  NoticeState s;
  // The revision passed here, 7, becomes the first part of the notice id; the second part is a
  // running number, which gives "7:1" below.
  s.enqueue("u1", 7, learned("e1"));
  EXPECT_EQ(s.step(true).kind, Kind::Idle) << "the page has not reported ready";
  s.ready = true;
  s.busy = true;
  EXPECT_EQ(s.step(true).kind, Kind::Idle) << "busy holds the queue";
  s.busy = false;

  auto validate = s.step(true);
  ASSERT_EQ(validate.kind, Kind::Validate);
  EXPECT_EQ(validate.payload, (json{{"noticeId", "7:1"}, {"accountId", "u1"}, {"accountRevision", 7},
                                    {"entries", json::array({learned("e1")})}}));
  EXPECT_EQ(validate.ticket, 1u);
  EXPECT_EQ(s.step(true).kind, Kind::Idle) << "one validation at a time";

  // The outcome is handed back with the payload and ticket of the step that asked for it. An empty
  // result would mean the answer was refused, so it is asserted before it is read.
  auto shown = s.finish_validation(validate.payload, true, validate.ticket);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->kind, Kind::Show);
  EXPECT_TRUE(s.shown);

  // Busy has two effects: with entries merely waiting the step is Idle, as above, but with a
  // notice on show it has to hide it, hence Suspend.
  s.busy = true;
  EXPECT_EQ(s.step(true).kind, Kind::Suspend);
  EXPECT_FALSE(s.shown);
  s.busy = false;
  // A suspended notice is not shown again on its earlier answer: it is validated once more, and
  // success gives Resume instead of Show.
  auto again = s.step(true);
  ASSERT_EQ(again.kind, Kind::Validate);
  EXPECT_EQ(again.payload["noticeId"], "7:1") << "a suspended notice keeps its id";
  EXPECT_EQ(s.finish_validation(again.payload, true, again.ticket)->kind, Kind::Resume);

  // Reset comes once, while there is something to withdraw; the same call on the emptied state is
  // Idle.
  EXPECT_EQ(s.step(false).kind, Kind::Reset) << "notifications off or another account withdraws it";
  EXPECT_TRUE(s.idle());
  EXPECT_EQ(s.step(false).kind, Kind::Idle);

  // Notice ids keep counting after a clearing and across accounts.
  s.enqueue("u2", 8, learned("e3"));
  // The revision part follows the new account while the number goes on from 1 to 2. Since ready is
  // not set again, this also relies on it surviving the Reset.
  EXPECT_EQ(s.step(true).payload["noticeId"], "8:2");
}

TEST(NoticeValidation, StaleTicketsFailuresAndBusyFirstShows) {
  NoticeState s;
  s.ready = true;
  s.enqueue("u1", 1, learned("e1"));
  s.enqueue("u1", 1, learned("e2", 1, "b"));
  auto v1 = s.step(true);

  // One mismatch at a time: first a wrong account with the right ticket, then the right payload
  // with a wrong ticket. Either is enough to refuse the answer, and the validation stays open for
  // the real one.
  json wrong_account = v1.payload;
  wrong_account["accountId"] = "u2";
  EXPECT_FALSE(s.finish_validation(wrong_account, true, v1.ticket));
  EXPECT_FALSE(s.finish_validation(v1.payload, true, v1.ticket + 1));
  EXPECT_TRUE(s.validating) << "nothing changed";

  s.busy = true;  // the user became busy while the first validation ran: back to the front
  // An Idle effect is not the empty result of a refused answer: this answer was accepted, but
  // there is nothing to show for it.
  EXPECT_EQ(s.finish_validation(v1.payload, true, v1.ticket)->kind, Kind::Idle);
  ASSERT_EQ(s.queue.size(), 2u);
  EXPECT_EQ(s.queue.front()["id"], "e1");
  s.busy = false;
  // A first notice put back in the queue loses its id and gets the next number, unlike a suspended
  // one, which keeps it.
  auto v2 = s.step(true);
  EXPECT_EQ(v2.payload["noticeId"], "1:2") << "taken again under a new id";

  EXPECT_EQ(s.finish_validation(v2.payload, false, v2.ticket)->kind, Kind::Idle) << "an invalid first: dropped";
  EXPECT_FALSE(s.current);
  auto v3 = s.step(true);
  EXPECT_EQ(v3.payload["entries"][0]["id"], "e2");

  // The payload and ticket of v3 are genuine, so the clear in between is the one thing that makes
  // the answer stale.
  s.clear();  // a reset while the request ran: its late answer changes nothing
  EXPECT_FALSE(s.finish_validation(v3.payload, true, v3.ticket));
  EXPECT_FALSE(s.current);
}

TEST(NoticeAction, RefusalsInTheirOrder) {
  NoticeState s;
  s.ready = true;
  s.enqueue("u1", 5, learned("e1", 3, "a1"));
  auto v = s.step(true);
  (void)s.finish_validation(v.payload, true, v.ticket);

  // Matches the notice made above from learned("e1", 3, "a1") at revision 5. The rows below start
  // from it and spoil one part or drop the activation.
  const ActionCheck ok{"5:1", "e1", 3, "op1", "a1", 3, 5};
  struct Case {
    const char* what;
    ActionCheck check;
    std::uint64_t current_revision;
    std::string refusal;  // empty: accepted
  };
  // Edits a copy, so ok stays valid for the other rows and for the check after the dismissal.
  auto changed = [&](auto edit) {
    ActionCheck c = ok;
    edit(c);
    return c;
  };
  // The revision is compared twice, as given in the check (4 against 5) and as current at the call
  // (5 against 6), with the same refusal. Without an activation the expected version is judged
  // alone: 3 passes and 2 is refused, with another message than the same 2 gets when the
  // activation is present.
  const Case cases[] = {
      {"all match", ok, 5, ""},
      {"no notice id", changed([](ActionCheck& c) { c.notice_id.reset(); }), 5, "学习提示已失效"},
      {"given revision", changed([](ActionCheck& c) { c.account_revision = 4; }), 5, "账户已切换，请在词典中查看"},
      {"current revision", ok, 6, "账户已切换，请在词典中查看"},
      {"other notice", changed([](ActionCheck& c) { c.notice_id = "5:0"; }), 5, "这条提示已过期，请在最近学习中操作"},
      {"other entry", changed([](ActionCheck& c) { c.entry_id = "e2"; }), 5, "词条已变化，请在最近学习中查看"},
      {"other creation", changed([](ActionCheck& c) { c.creation_operation_id = "op2"; }), 5, "新增记录已变化"},
      {"version only, equal", changed([](ActionCheck& c) { c.activation_id.reset(); c.activation_version.reset(); }), 5, ""},
      {"version only, other",
       changed([](ActionCheck& c) { c.activation_id.reset(); c.activation_version.reset(); c.expected_version = 2; }), 5,
       "词条已变化，请刷新后操作"},
      {"activation id without version", changed([](ActionCheck& c) { c.activation_version.reset(); }), 5, "这次启用已变化"},
      {"other activation", changed([](ActionCheck& c) { c.activation_id = "a0"; }), 5, "这次启用已变化"},
      {"expected differs from activation", changed([](ActionCheck& c) { c.expected_version = 2; }), 5,
       "撤销凭据已变化，请在最近学习中操作"},
  };
  for (const auto& c : cases) {
    auto r = s.check_action(c.check, c.current_revision);
    // An accepted check yields 5. An unexpected refusal shows up as 0 and an unexpected acceptance
    // as an empty message, so neither reads the wrong side of the result.
    if (c.refusal.empty())
      EXPECT_EQ(r.value_or(0), 5u) << c.what;
    else
      EXPECT_EQ(r ? std::string() : r.error().message(), c.refusal) << c.what;
  }

  EXPECT_FALSE(s.dismiss("5:0", 5)) << "a stale id leaves the notice";
  EXPECT_TRUE(s.current);
  EXPECT_TRUE(s.dismiss("5:1", 5));
  EXPECT_FALSE(s.current);
  // The check that matched before is refused once its notice is gone, with the same message as a
  // wrong notice id.
  EXPECT_EQ(s.check_action(ok, 5).error().message(), "这条提示已过期，请在最近学习中操作");
}

}  // namespace
}  // namespace parlino::dictionary_notice
