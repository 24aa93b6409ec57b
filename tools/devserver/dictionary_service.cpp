/*
 * Keeps a personal dictionary per account as JSON values in memory and serves it over HTTP, with
 * an optional state file behind it. A request is routed by path and method while one mutex is held
 * from the lookup of the account to the write of the file, so the helpers it calls take no lock
 * themselves. Entries carry a version that rises with each change; clients send the version they
 * saw to detect conflicts. Learning events and imports are remembered by the id the client gave
 * them, so a repeated request gets the stored result and changes nothing.
 */
#include "dictionary_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "core/time.h"
#include "core/utf8.h"
#include "core/uuid.h"
#include "edit_diff/chars.h"
#include "replies.h"
#include "state_file.h"

namespace parlino::devserver {
namespace {

using nlohmann::json;

constexpr std::string_view kDictionaryPath = "/v1/dictionary";
constexpr std::string_view kImportsPath = "/v1/dictionary/imports";
// create refuses a new term once this many entries are hot; the three capacities below are figures
// that zones reports.
constexpr std::size_t kHotCapacity = 500;
constexpr std::size_t kCandidateCapacity = 1500;
constexpr std::size_t kOldCapacity = 100;
constexpr std::size_t kDeletedCapacity = 900;
constexpr std::size_t kMaxImportTerms = 1000;

test::Reply dictionary_refusal(std::uint16_t status, std::string_view code, std::string_view text) {
  return error_reply(status, code, text);
}
test::Reply not_found() { return dictionary_refusal(404, "entry_not_found", "dictionary entry does not exist"); }
test::Reply conflict() { return dictionary_refusal(409, "version_conflict", "dictionary entry version conflict"); }
test::Reply invalid_import() { return dictionary_refusal(400, "invalid_import", "invalid dictionary import payload"); }

// The service's term rules; the refusal text, or none.
std::optional<std::string_view> term_refusal(std::string_view term) {
  // Malformed UTF-8 is turned away before the characters are counted, with the same text as a
  // control character.
  if (!utf8::is_valid(term)) return "dictionary terms cannot contain control characters";
  // Lengths are in Unicode scalars, not bytes: "éé" counts as 2 although it takes 4 bytes.
  const std::size_t length = utf8::scalar_count(term);
  if (length < 1 || length > 100) return "dictionary terms must contain 1-100 characters";
  bool ascii = true;
  for (unsigned char c : term) {
    if (c < 0x20 || c == 0x7f) return "dictionary terms cannot contain control characters";
    ascii = ascii && c < 0x80;
  }
  // One non-ASCII character puts the whole term under the shorter limit: 16 letters with one "é"
  // among them are refused, while 16 ASCII letters pass.
  if (!ascii && length > 15) return "ASR hotwords containing non-ASCII characters must be at most 15 characters";
  if (ascii) {
    std::size_t segments = 0;
    bool in_segment = false;
    for (char c : term) {
      const bool space = c == ' ';
      // A segment is counted where a non-space follows a space or the start, so runs of spaces add
      // nothing: "a  b " has 2 segments.
      if (!space && !in_segment) ++segments;
      in_segment = !space;
    }
    if (segments > 7) return "pure ASCII ASR hotwords must contain at most 7 space-delimited segments";
  }
  return std::nullopt;
}

// The form in which terms are compared for duplicates: trimmed, with ASCII letters lower-cased. "
// Foo" and "foo" are the same term, while "É" and "é" stay different.
std::string folded(std::string_view term) {
  std::string out(utf8::trim_whitespace(term));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<json> object_of(const test::RecordedRequest& request) {
  auto body = parse_json(request.body);
  if (!body || !body->is_object()) return std::nullopt;
  return std::move(*body);
}

// The expected version of a body or a query; none when absent or null; an error reply when malformed.
std::optional<std::uint64_t> expected_in(const json& body) {
  auto it = body.find("expected_version");
  // A value that is not an unsigned number reads like an absent one, and the caller then compares
  // no version.
  if (it == body.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

std::optional<std::uint64_t> expected_in_query(std::string_view target) {
  const auto at = target.find("?expected_version=");
  if (at == std::string_view::npos) return std::nullopt;
  std::uint64_t v = 0;
  // 18 is the length of "?expected_version=". Reading stops at the first character that is no
  // digit, so "?expected_version=12&x=1" gives 12.
  for (char c : target.substr(at + 18)) {
    if (c < '0' || c > '9') break;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two hex digits after the "%"; otherwise the "%" is kept as it stands. "%41"
    // gives 4 * 16 + 1 = 65, the letter "A", while "%4" and "%zz" come out unchanged.
    const int hi = text[i] == '%' && i + 2 < text.size() ? hex_digit(text[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_digit(text[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// Without a file, or when there is no saved text yet, the service starts empty. A file that exists
// but does not hold a JSON object is an error, so that a damaged state is not taken for an empty
// one and overwritten by the next save.
Result<std::unique_ptr<DictionaryService>> DictionaryService::create(std::optional<std::filesystem::path> file) {
  auto service = std::make_unique<DictionaryService>(file);
  if (!file) return service;
  auto text = PARLINO_TRY(read_state_file(*file));
  if (!text) return service;
  auto state = parse_json(*text);
  if (!state || !state->is_object()) return fail(fmt::format("the dictionary file {} could not be read", file->string()));
  for (auto& [user, saved] : state->items()) {
    Dictionary d;
    // Each member has a fallback, so a saved account that lacks one of them still loads.
    d.settings = saved.value("settings", json::object());
    d.entries = saved.value("entries", json::array());
    d.deleted = saved.value("deleted", json::array());
    d.imports = saved.value("imports", json::object());
    d.batches = saved.value("batches", json::object());
    d.next_id = saved.value("next_id", std::uint64_t{1});
    d.learnings = saved.value("learnings", json::object());
    service->dictionaries_.emplace(user, std::move(d));
  }
  return service;
}

// Finds the account's dictionary or makes it on first use. The callers hold m_ and keep it for as
// long as they use the returned reference.
DictionaryService::Dictionary& DictionaryService::dictionary(const std::string& account) {
  auto [it, added] = dictionaries_.try_emplace(account);
  if (added) {
    // The generation is raised by every change of the settings, and learn compares it with the one
    // an event expects.
    it->second.settings = {{"cloud_learning_enabled", true}, {"notifications_enabled", true}, {"generation", 1}};
    it->second.entries = json::array();
    it->second.deleted = json::array();
    it->second.imports = json::object();
    it->second.batches = json::object();
  }
  return it->second;
}

// Writes the dictionaries of all accounts together, since they share one file; without a file it
// succeeds and does nothing. The callers hold m_, so the state cannot change while it is being
// gathered.
Result<void> DictionaryService::save() {
  if (!file_) return {};
  json state = json::object();
  for (const auto& [account, d] : dictionaries_)
    state[account] = {{"settings", d.settings}, {"entries", d.entries},  {"deleted", d.deleted},
                      {"imports", d.imports},   {"batches", d.batches}, {"next_id", d.next_id},
                      {"learnings", d.learnings}};
  return replace_state_file(*file_, state.dump());
}

// Groups the entries by zone in their stored order. The deleted terms are listed apart and are not
// part of the total; the overall capacity is 500 + 1500 + 100 = 2100.
json DictionaryService::zones(const Dictionary& d) const {
  json zones = json::object();
  const std::pair<const char*, std::size_t> kinds[] = {
      {"hot", kHotCapacity}, {"candidate", kCandidateCapacity}, {"old", kOldCapacity}};
  std::size_t total = 0;
  for (const auto& [zone, capacity] : kinds) {
    json entries = json::array();
    for (const auto& e : d.entries)
      if (e["zone"] == zone) entries.push_back(e);
    total += entries.size();
    zones[zone] = {{"entries", entries}, {"count", entries.size()}, {"capacity", capacity}};
  }
  return {{"zones", zones},
          {"negative", {{"entries", d.deleted}, {"count", d.deleted.size()}, {"capacity", kDeletedCapacity}}},
          {"capacity", kHotCapacity + kCandidateCapacity + kOldCapacity},
          {"total", total}};
}

// Adds a term by the same path as a client's POST, but takes m_ itself, so it must not be called
// with the lock held. A refusal comes back as its parsed body; null means that the save failed or
// the body was not JSON.
json DictionaryService::add_from_other_device(const std::string& account, std::string_view term) {
  std::lock_guard lock(m_);
  auto reply = create(dictionary(account), json{{"term", term}}, "manual");
  if (reply.status / 100 == 2 && !save()) return nullptr;
  return parse_json(reply.body).value_or(json(nullptr));
}

// Checks the form, the term rules, duplicates and the capacity in that order, and changes the
// dictionary after the last of them. import_commit depends on the 201 and on the new entry being
// the body.
test::Reply DictionaryService::create(Dictionary& d, const json& body, std::string source) {
  auto term = body.find("term");
  if (term == body.end() || !term->is_string()) return dictionary_refusal(400, "invalid_request", "term is required");
  const std::string text = term->get<std::string>();
  if (auto refused = term_refusal(text)) return dictionary_refusal(400, "invalid_term", *refused);
  // Entries of every zone count as duplicates, not just the hot ones; deleted terms live in
  // another list and do not block.
  for (const auto& e : d.entries)
    if (folded(e["term"].get<std::string>()) == folded(text))
      return dictionary_refusal(409, "duplicate_term", "that dictionary term already exists");
  std::size_t hot = 0;
  for (const auto& e : d.entries) hot += e["zone"] == "hot";
  if (hot >= kHotCapacity) return dictionary_refusal(409, "capacity_reached", "dictionary capacity reached");
  // The id counter is shared with the import batches and never goes back, so the id of a deleted
  // entry is not given out again. An imported term has the source "manual" and keeps "import" as
  // its origin.
  json entry{{"id", fmt::format("e{}", d.next_id++)},
             {"term", text},
             {"zone", "hot"},
             {"version", 1},
             {"source", source == "import" ? "manual" : source},
             {"origin", source},
             {"created_at", format_rfc3339(wall_now())},
             {"evidence_count", 0},
             {"evidence_target", 2},
             {"can_undo", false},
             {"creation_operation_id", Uuid::new_v4().to_string()}};
  d.entries.push_back(entry);
  return test::Reply::json(201, entry.dump());
}

namespace {

// The words of `corrected` (split at white space) that hold or touch each change, in order, once.
std::vector<std::string> learned_words(const json& body) {
  // The text is decoded to UTF-32 because the offsets of the changes index characters, not UTF-8
  // bytes.
  const std::u32string inserted = edit_diff::chars::decode(body["inserted_text"].get<std::string>());
  std::u32string corrected = inserted;
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  // Offsets refer to the text as inserted, while the edits are applied one after another to
  // `corrected`, so each needs the length gained or lost before it. This counts on changes that
  // come in ascending order. In "use pythn now", adding "o" at 8 makes shift 1, and a change at 10
  // then lands at 11.
  std::int64_t shift = 0;
  for (const auto& change : body["changes"]) {
    const auto start = change.value("start", std::uint64_t{0});
    const auto end = change.value("end", std::uint64_t{0});
    const std::u32string after = edit_diff::chars::decode(change.value("after", std::string()));
    // A range outside the inserted text drops the words of the whole event; learn then answers
    // "no_term".
    if (end < start || end > inserted.size()) return {};
    const auto at = static_cast<std::size_t>(static_cast<std::int64_t>(start) + shift);
    corrected.replace(at, end - start, after);
    spans.emplace_back(at, at + after.size());
    shift += static_cast<std::int64_t>(after.size()) - static_cast<std::int64_t>(end - start);
  }
  const auto space = [](char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\r'; };
  std::vector<std::string> words;
  // The spans are widened to the nearest white space once every change is applied, so a word shows
  // all its corrections. The "o" added to "pythn" at 8 spans 8 to 9, which widens to 4 to 10 and
  // gives "python". White space inside a span stays: a replacement by "New York" is one term.
  for (auto [l, r] : spans) {
    while (l > 0 && !space(corrected[l - 1])) --l;
    while (r < corrected.size() && !space(corrected[r])) ++r;
    const std::string word = edit_diff::chars::encode(corrected.substr(l, r - l));
    // Removing a whole word between two spaces leaves an empty span, which is dropped; two changes
    // in one word give that word once.
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) words.push_back(word);
  }
  return words;
}

}  // namespace

// Makes the corrected words of an edit hot entries. An event id is worked through once, and its
// results are kept for repeats.
test::Reply DictionaryService::learn(Dictionary& d, const json& body) {
  const auto event = body.find("event_id");
  const auto generation = body.find("expected_generation");
  if (event == body.end() || !event->is_string() || generation == body.end() || !generation->is_number_unsigned() ||
      !body.contains("inserted_text") || !body["inserted_text"].is_string() || !body.contains("changes") ||
      !body["changes"].is_array()) {
    return dictionary_refusal(400, "invalid_request", "a learning event needs event_id, expected_generation, "
                                                      "inserted_text and changes");
  }
  // Looked up before the generation check, so a repeated event still gets its results after the
  // settings have changed.
  if (auto seen = d.learnings.find(event->get<std::string>()); seen != d.learnings.end()) {
    return test::Reply::json(200, json{{"results", *seen}, {"learned", true}, {"activated", true}, {"notify", true},
                                       {"replayed", true}, {"reason", "replayed"}}.dump());
  }
  if (*generation != d.settings["generation"]) {
    return dictionary_refusal(409, "stale_generation", "the dictionary settings changed");
  }
  json results = json::array();
  for (const std::string& word : learned_words(body)) {
    // A word that breaks the term rules is passed over without failing the event.
    if (term_refusal(word)) continue;
    // A word already present in any zone is activated again instead of being added twice.
    auto it = std::find_if(d.entries.begin(), d.entries.end(),
                           [&](const json& e) { return folded(e["term"].get<std::string>()) == folded(word); });
    if (it == d.entries.end()) {
      // The version starts at 0 because the shared step below raises it: a new entry ends at 1,
      // and one that was at 3 ends at 4.
      d.entries.push_back({{"id", fmt::format("e{}", d.next_id++)},
                           {"term", word},
                           {"version", 0},
                           {"origin", "auto"},
                           {"created_at", format_rfc3339(wall_now())},
                           {"evidence_count", 1},
                           {"evidence_target", 2},
                           {"creation_operation_id", Uuid::new_v4().to_string()}});
      // push_back may move the array's storage, so the iterator is taken anew.
      it = d.entries.end() - 1;
    }
    json& entry = *it;
    const std::uint64_t version = entry["version"].get<std::uint64_t>() + 1;
    entry["zone"] = "hot";
    entry["source"] = "auto";
    entry["version"] = version;
    entry["activation_kind"] = "auto_learned";
    entry["activation_id"] = Uuid::new_v4().to_string();
    entry["activation_version"] = version;
    entry["can_undo"] = true;
    // The result holds a copy of the entry as it is now; later changes to the entry do not alter
    // what a repeat is told.
    results.push_back({{"entry", entry}, {"learned", true}, {"activated", true}, {"notify", true},
                       {"decision", "activate"}});
  }
  // Stored even when no word was learned, so that a repeat of such an event is recognised as well.
  d.learnings[event->get<std::string>()] = results;
  const bool any = !results.empty();
  return test::Reply::json(200, json{{"results", results}, {"learned", any}, {"activated", any}, {"notify", true},
                                     {"reason", any ? "learned" : "no_term"}}.dump());
}

// Serves one entry, or an action on it. `rest` is the path after "/v1/dictionary/": "e5" has an
// empty action, and "e5/undo" has the id "e5" and the action "undo". The entry is looked up first,
// so an unknown id gives 404 whatever the method or action.
test::Reply DictionaryService::entry_request(Dictionary& d, const test::RecordedRequest& request, std::string_view rest) {
  const auto slash = rest.find('/');
  // Decoded after the split, so an escaped slash in the id does not start an action.
  const std::string id = percent_decoded(rest.substr(0, slash));
  const std::string action = slash == std::string_view::npos ? "" : std::string(rest.substr(slash + 1));
  auto it = std::find_if(d.entries.begin(), d.entries.end(), [&](const json& e) { return e["id"] == id; });
  if (it == d.entries.end()) return not_found();
  json& entry = *it;
  // A missing or unreadable body counts as an empty object, which holds no expected version; the
  // actions can therefore be posted without a body.
  const auto body = object_of(request).value_or(json::object());
  const auto version = entry["version"].get<std::uint64_t>();
  // Each change that keeps the entry goes through here, so its version rises by one and a client
  // still holding the old one gets a conflict.
  auto bump = [&](std::string_view zone) {
    entry["zone"] = zone;
    entry["version"] = version + 1;
    return test::Reply::json(200, entry.dump());
  };
  auto to_deleted = [&](std::string_view reason) {
    d.deleted.push_back({{"normalized_term", folded(entry["term"].get<std::string>())},
                         {"term", entry["term"]},
                         {"reason", reason}});
    // `entry` refers into the array and is dead after the erase, so the answer is made from a
    // copy.
    json gone = entry;
    d.entries.erase(it);
    return test::Reply::json(200, gone.dump());
  };
  if (action.empty()) {
    if (request.method == "GET") return test::Reply::json(200, entry.dump());
    if (request.method == "DELETE") {
      // A DELETE gives its expected version in the query, the other requests in the body.
      if (auto expected = expected_in_query(request.target); expected && *expected != version) return conflict();
      return to_deleted("user_deleted");
    }
    if (request.method != "PATCH") return dictionary_refusal(405, "method_not_allowed", "use GET, PATCH or DELETE");
    if (auto expected = expected_in(body); expected && *expected != version) return conflict();
    auto term = body.find("term");
    if (term == body.end() || !term->is_string()) return dictionary_refusal(400, "invalid_request", "term is required");
    if (auto refused = term_refusal(term->get<std::string>())) return dictionary_refusal(400, "invalid_term", *refused);
    entry["term"] = *term;
    // The zone is passed as a string of its own, because bump assigns to the very member it was
    // read from.
    return bump(entry["zone"].get<std::string>());
  }
  if (request.method != "POST") return dictionary_refusal(405, "method_not_allowed", "use POST");
  if (auto expected = expected_in(body); expected && *expected != version) return conflict();
  if (action == "activate" || action == "restore") return bump("hot");
  if (action == "disable") return bump("old");
  if (action == "undo") return to_deleted("undo");
  if (action == "reject") {
    // Only an entry in the candidate zone is a suggestion; the other actions take an entry from
    // any zone.
    if (entry["zone"] != "candidate") return dictionary_refusal(409, "not_a_suggestion", "only suggestions can be rejected");
    return to_deleted("user_rejected");
  }
  return dictionary_refusal(404, "not_found", "no such resource");
}

// Adds a list of terms as one batch that can be undone together. The request id makes it
// repeatable.
test::Reply DictionaryService::import_commit(Dictionary& d, const json& body) {
  const std::string request_id = text_member(body, "request_id");
  auto terms = body.find("terms");
  if (request_id.empty() || terms == body.end() || !terms->is_array() || terms->size() > kMaxImportTerms)
    return invalid_import();
  if (auto seen = d.imports.find(request_id); seen != d.imports.end()) {
    // The same id with the same terms in the same order gets the first answer again; with other
    // terms it is a conflict.
    if ((*seen)["terms"] != *terms) return dictionary_refusal(409, "idempotency_conflict", "dictionary import request id was reused");
    return test::Reply::json(200, (*seen)["answer"].dump());
  }
  const std::string batch = "b" + std::to_string(d.next_id++);
  json ids = json::array();
  std::size_t skipped = 0;
  for (const auto& term : *terms) {
    if (!term.is_string()) return invalid_import();
    // Each term goes through create, so it meets the terms added just before it: "Foo", "foo",
    // "bar" adds 2 and skips 1. Refusals for the term rules or the capacity are counted as skipped
    // too.
    auto added = create(d, json{{"term", term}}, "import");
    if (added.status != 201) {
      ++skipped;
      continue;
    }
    ids.push_back(parse_json(added.body)->at("id"));
  }
  json answer{{"batch_id", batch}, {"added_count", ids.size()}, {"skipped_count", skipped}, {"can_undo", !ids.empty()}};
  d.imports[request_id] = {{"terms", *terms}, {"answer", answer}};
  // A null "undone" marks a batch that has not been undone; import_undo puts its answer there.
  d.batches[batch] = {{"ids", ids}, {"undone", nullptr}};
  return test::Reply::json(200, answer.dump());
}

// Takes back the entries of a batch. The request id must be present, but repeats are recognised by
// the batch, whose first answer is given again.
test::Reply DictionaryService::import_undo(Dictionary& d, const std::string& batch, const json& body) {
  if (text_member(body, "request_id").empty()) return invalid_import();
  auto it = d.batches.find(batch);
  if (it == d.batches.end()) return dictionary_refusal(404, "batch_not_found", "dictionary import batch does not exist");
  if (!(*it)["undone"].is_null()) return test::Reply::json(200, (*it)["undone"].dump());
  std::size_t removed = 0;
  std::size_t skipped = 0;
  for (const auto& id : (*it)["ids"]) {
    auto entry = std::find_if(d.entries.begin(), d.entries.end(), [&](const json& e) { return e["id"] == id; });
    // Version 1 means untouched since the import. Entries that were changed later stay, and those
    // already gone are skipped: of three imported terms with one edited, 2 are removed and 1 is
    // skipped.
    if (entry == d.entries.end() || (*entry)["version"] != 1) {
      ++skipped;
      continue;
    }
    d.entries.erase(entry);
    ++removed;
  }
  json answer{{"undone", true}, {"removed_count", removed}, {"skipped_count", skipped}};
  (*it)["undone"] = answer;
  return test::Reply::json(200, answer.dump());
}

std::optional<test::Reply> DictionaryService::answer(const test::RecordedRequest& request, const std::string& account) {
  const std::string path = request.target.substr(0, request.target.find('?'));
  // The slash in the prefix keeps out paths such as "/v1/dictionaryx". An empty result tells the
  // caller that the request is not for the dictionary.
  if (path != kDictionaryPath && !path.starts_with(std::string(kDictionaryPath) + "/")) return std::nullopt;
  std::lock_guard lock(m_);
  Dictionary& d = dictionary(account);
  const std::string& method = request.method;
  // Empty when the body is not a JSON object; each branch decides whether it needs one.
  const auto body = object_of(request);
  test::Reply reply;
  if (path == "/v1/dictionary/settings/current") {
    if (method == "GET") return test::Reply::json(200, d.settings.dump());
    if (method != "PATCH" || !body || body->size() != 1) return dictionary_refusal(400, "invalid_request", "one boolean setting");
    const auto first = body->begin();
    const std::string key = first.key();
    const json& value = first.value();
    if ((key != "cloud_learning_enabled" && key != "notifications_enabled") || !value.is_boolean())
      return dictionary_refusal(400, "invalid_request", "one boolean setting");
    d.settings[key] = value;
    // Makes learning events prepared under the old settings stale: after a change from 1 to 2, a
    // new event that expects 1 is refused with 409.
    d.settings["generation"] = d.settings["generation"].get<std::uint64_t>() + 1;
    reply = test::Reply::json(200, d.settings.dump());
  } else if (path == "/v1/dictionary/learning" && method == "POST") {
    if (!body) return dictionary_refusal(400, "invalid_request", "the body must be a JSON object");
    reply = learn(d, *body);
  } else if (path == "/v1/dictionary/zones" && method == "GET") {
    return test::Reply::json(200, zones(d).dump());
  } else if (path == kDictionaryPath) {
    if (method == "GET") return test::Reply::json(200, json{{"entries", d.entries}}.dump());
    if (method != "POST" || !body) return dictionary_refusal(400, "invalid_request", "the body must be a JSON object");
    reply = create(d, *body, "manual");
  } else if (path == "/v1/dictionary/imports/preview" && method == "POST") {
    if (!body || !body->contains("terms") || !(*body)["terms"].is_array()) return invalid_import();
    json items = json::array();
    std::size_t index = 0;
    std::size_t hot = 0;
    for (const auto& e : d.entries) hot += e["zone"] == "hot";
    for (const auto& term : (*body)["terms"]) {
      // An element that is not a string is checked as an empty text and so comes out as "invalid",
      // where the commit refuses the whole request.
      const std::string text = term.is_string() ? term.get<std::string>() : "";
      std::string status = "new";
      std::string reason;
      if (auto refused = term_refusal(text)) {
        status = "invalid";
        reason = *refused;
      } else {
        for (const auto& e : d.entries)
          if (folded(e["term"].get<std::string>()) == folded(text)) status = "duplicate";
      }
      items.push_back({{"index", index++}, {"term", text}, {"status", status}, {"reason", reason}});
    }
    return test::Reply::json(200, json{{"items", items}, {"available", kHotCapacity - hot}}.dump());
  } else if (path == kImportsPath && method == "POST") {
    if (!body) return invalid_import();
    reply = import_commit(d, *body);
  } else if (path.starts_with(std::string(kImportsPath) + "/") && path.ends_with("/undo") && method == "POST") {
    // Cuts off the imports path with its slash in front and the 5 characters of "/undo" behind:
    // "/v1/dictionary/imports/b7/undo" has 30 characters, and 30 - 22 - 1 - 5 = 2 leaves "b7".
    const std::string batch = path.substr(kImportsPath.size() + 1, path.size() - kImportsPath.size() - 1 - 5);
    reply = import_undo(d, batch, body.value_or(json::object()));
  } else {
    // Also reached by a known path with another method, such as DELETE on "zones"; that name is
    // then looked up as an entry id and gives 404, since ids given out here are "e" and a number.
    reply = entry_request(d, request, std::string_view(path).substr(kDictionaryPath.size() + 1));
  }
  // Refusals skip the save. A success is reported after the state was written, and a failed write
  // turns it into a 500.
  if (reply.status / 100 == 2)
    if (auto saved = save(); !saved) return dictionary_refusal(500, "state_not_saved", saved.error().message());
  return reply;
}

}  // namespace parlino::devserver
