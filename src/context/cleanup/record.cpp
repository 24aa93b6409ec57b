#include "context/cleanup/record.h"

#include <initializer_list>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include "core/strict_json.h"
#include "core/utf8.h"
#include "core/web_url.h"

namespace parlino::context::cleanup {
namespace {

using strict_json::Value;
using Kind = strict_json::Value::Kind;

constexpr std::size_t kShrinkStep = 128;

// One grapheme iterator per thread: creating one costs far more than a clip.
icu::BreakIterator& graphemes() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) fatal(fmt::format("grapheme iterator unavailable: {}", u_errorName(status)));
    return it;
  }();
  return *iterator;
}

bool clean_fragment(const std::optional<TextFragment>& f, std::size_t limit) {
  return !f || (char_count(f->text) <= limit && clean_text(f->text) == f->text);
}

void clean_and_clip(std::optional<TextFragment>& f, std::size_t limit, bool keep_end) {
  if (!f) return;
  f->text = clean_text(f->text);
  clip_fragment(*f, limit, keep_end);
}

// Clips 128 characters off (all when it has no more), or removes an empty fragment.
void shrink_fragment(std::optional<TextFragment>& f, bool keep_end) {
  if (f->text.empty()) {
    f.reset();
    return;
  }
  const std::size_t chars = char_count(f->text);
  const std::size_t bytes = f->text.size();
  clip_fragment(*f, chars > kShrinkStep ? chars - kShrinkStep : 0, keep_end);
  // Stray continuation bytes count as no character; a clip that removes nothing ends the fragment.
  if (f->text.size() == bytes) f.reset();
}

// One shrinking step; false when nothing is left to shrink.
bool shrink_once(CleanupContextV1& r) {
  if (!r.nearby_text.empty()) {
    auto& last = r.nearby_text.back().fragment;
    const std::size_t chars = char_count(last.text);
    const std::size_t bytes = last.text.size();
    clip_fragment(last, chars > kShrinkStep ? chars - kShrinkStep : 0, false);
    // A step that leaves only white space would make the record invalid; it removes the entry.
    if (utf8::is_blank(last.text) || last.text.size() == bytes) r.nearby_text.pop_back();
    return true;
  }
  const std::pair<std::optional<TextFragment>*, bool> order[] = {{&r.input.after, false},
                                                                 {&r.input.selected, false},
                                                                 {&r.input.before, true},
                                                                 {&r.document.page_title, false},
                                                                 {&r.document.window_title, false}};
  for (const auto& [fragment, keep_end] : order) {
    if (*fragment) {
      shrink_fragment(*fragment, keep_end);
      return true;
    }
  }
  if (r.document.url) {
    r.document.url.reset();
    return true;
  }
  return false;
}

nlohmann::ordered_json fragment_json(const std::optional<TextFragment>& f) {
  if (!f) return nullptr;
  nlohmann::ordered_json j;
  j["text"] = f->text;
  j["head_truncated"] = f->head_truncated;
  j["tail_truncated"] = f->tail_truncated;
  return j;
}

// ---- reading ----

// The object's members, each named at most once and all among `allowed`; `required` must be there.
Result<void> check_members(const Value& v, std::string_view record, std::initializer_list<std::string_view> allowed,
                           std::initializer_list<std::string_view> required) {
  if (v.kind != Kind::Object) return fail(strict_json::data_error(fmt::format("{} must be an object", record)));
  for (std::size_t i = 0; i < v.members.size(); ++i) {
    const auto& key = v.members[i].key;
    bool known = false;
    for (auto a : allowed) known = known || a == key;
    if (!known) return fail(strict_json::data_error(fmt::format("unknown field `{}` in {}", key, record)));
    for (std::size_t j = 0; j < i; ++j)
      if (v.members[j].key == key)
        return fail(strict_json::data_error(fmt::format("duplicate field `{}` in {}", key, record)));
  }
  for (auto r : required) {
    bool found = false;
    for (const auto& m : v.members) found = found || m.key == r;
    if (!found) return fail(strict_json::data_error(fmt::format("missing field `{}` in {}", r, record)));
  }
  return {};
}

const Value* member(const Value& v, std::string_view key) {
  for (const auto& m : v.members)
    if (m.key == key) return &m.value;
  return nullptr;
}

Result<TextFragment> read_fragment(const Value& v, std::string_view record) {
  PARLINO_TRY(check_members(v, record, {"text", "head_truncated", "tail_truncated"},
                            {"text", "head_truncated", "tail_truncated"}));
  TextFragment fragment;
  fragment.text = PARLINO_TRY(strict_json::as_text(*member(v, "text"), "text"));
  fragment.head_truncated = PARLINO_TRY(strict_json::as_boolean(*member(v, "head_truncated"), "head_truncated"));
  fragment.tail_truncated = PARLINO_TRY(strict_json::as_boolean(*member(v, "tail_truncated"), "tail_truncated"));
  return fragment;
}

// A missing or null member is absent.
Result<std::optional<TextFragment>> optional_fragment(const Value& object, std::string_view key) {
  const Value* v = member(object, key);
  if (!v || v->kind == Kind::Null) return std::nullopt;
  return PARLINO_TRY(read_fragment(*v, key));
}

Result<CleanupNearbyText> read_nearby(const Value& v) {
  PARLINO_TRY(check_members(v, "nearby_text entry", {"source", "fragment"}, {"source", "fragment"}));
  const auto source = PARLINO_TRY(strict_json::as_text(*member(v, "source"), "source"));
  CleanupNearbyText entry;
  if (source == "input_visible")
    entry.source = NearbyTextSource::InputVisible;
  else if (source == "visible_window")
    entry.source = NearbyTextSource::VisibleWindow;
  else
    return fail(strict_json::data_error(fmt::format("unknown nearby text source `{}`", source)));
  entry.fragment = PARLINO_TRY(read_fragment(*member(v, "fragment"), "fragment"));
  return entry;
}

}  // namespace

std::string_view name(NearbyTextSource source) {
  return source == NearbyTextSource::InputVisible ? "input_visible" : "visible_window";
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}


std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\t' || c == '\n') {
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      continue;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      ++i;  // U+0080 to U+009F
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::optional<std::string> clean_url(std::string_view address) {
  auto parsed = parse_web_url(utf8::trim_whitespace(address));
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return std::nullopt;
  std::string out = parsed->scheme + "://" + parsed->host;
  if (parsed->port) out += fmt::format(":{}", *parsed->port);
  out += parsed->path;
  if (char_count(out) > kUrlLimit) return std::nullopt;
  return out;
}

void clip_fragment(TextFragment& fragment, std::size_t max, bool keep_end) {
  std::string& text = fragment.text;
  if (char_count(text) <= max) return;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status)) fatal(fmt::format("grapheme text unavailable: {}", u_errorName(status)));
  auto& it = graphemes();
  it.setText(ut, status);
  // Native indexes of UTF-8 text are byte offsets.
  std::size_t kept = 0;
  std::size_t cut = keep_end ? text.size() : 0;
  if (!keep_end) {
    for (int32_t from = it.first(), to = it.next(); to != icu::BreakIterator::DONE; from = to, to = it.next()) {
      const std::size_t chars = char_count(std::string_view(text).substr(from, to - from));
      if (kept + chars > max) break;
      kept += chars;
      cut = static_cast<std::size_t>(to);
    }
    text.resize(cut);
    fragment.tail_truncated = true;
  } else {
    for (int32_t to = it.last(), from = it.previous(); from != icu::BreakIterator::DONE; to = from, from = it.previous()) {
      const std::size_t chars = char_count(std::string_view(text).substr(from, to - from));
      if (kept + chars > max) break;
      kept += chars;
      cut = static_cast<std::size_t>(from);
    }
    text.erase(0, cut);
    fragment.head_truncated = true;
  }
  // Detach the iterator from the text before the UText goes.
  it.setText(icu::UnicodeString());
  utext_close(ut);
}

std::uint64_t CleanupContextV1::text_chars() const {
  std::uint64_t n = 0;
  for (const auto* f : {&input.before, &input.selected, &input.after})
    if (*f) n += char_count((*f)->text);
  for (const auto& e : nearby_text) n += char_count(e.fragment.text);
  return n;
}

nlohmann::ordered_json to_ordered_json(const CleanupContextV1& r) {
  nlohmann::ordered_json j;
  j["version"] = r.version;
  auto& document = j["document"];
  document["window_title"] = fragment_json(r.document.window_title);
  document["page_title"] = fragment_json(r.document.page_title);
  document["url"] = r.document.url ? nlohmann::ordered_json(*r.document.url) : nlohmann::ordered_json(nullptr);
  auto& input = j["input"];
  input["before"] = fragment_json(r.input.before);
  input["selected"] = fragment_json(r.input.selected);
  input["after"] = fragment_json(r.input.after);
  auto& nearby = j["nearby_text"] = nlohmann::ordered_json::array();
  for (const auto& e : r.nearby_text) {
    nlohmann::ordered_json entry;
    entry["source"] = name(e.source);
    entry["fragment"] = fragment_json(e.fragment);
    nearby.push_back(std::move(entry));
  }
  return j;
}

std::string write_compact(const CleanupContextV1& record) { return to_ordered_json(record).dump(); }

std::uint64_t CleanupContextV1::payload_bytes() const {
  try {
    return write_compact(*this).size();
  } catch (const nlohmann::json::type_error&) {
    return std::numeric_limits<std::uint64_t>::max();
  }
}

bool CleanupContextV1::has_information() const {
  return document.window_title || document.page_title || document.url || input.before || input.selected ||
         input.after || !nearby_text.empty();
}

bool CleanupContextV1::validate() const {
  if (version != 1) return false;
  if (!clean_fragment(document.window_title, kTitleLimit) || !clean_fragment(document.page_title, kTitleLimit))
    return false;
  if (document.url && clean_url(*document.url) != document.url) return false;
  if (!clean_fragment(input.before, kBeforeLimit) || !clean_fragment(input.selected, kSelectedLimit) ||
      !clean_fragment(input.after, kAfterLimit))
    return false;
  if (nearby_text.size() > kNearbyEntries) return false;
  std::size_t nearby_chars = 0;
  for (const auto& e : nearby_text) {
    if (utf8::is_blank(e.fragment.text) || !clean_fragment(e.fragment, kNearbyLimit)) return false;
    nearby_chars += char_count(e.fragment.text);
  }
  return nearby_chars <= kNearbyLimit && text_chars() <= kTextCharsLimit && payload_bytes() <= kPayloadLimit &&
         has_information();
}

std::optional<CleanupContextV1> CleanupContextV1::normalized_for_policy(CleanupContextV1 r,
                                                                       const CleanupContextPolicy& policy) {
  if (r.version != 1 || !policy.supported()) return std::nullopt;
  clean_and_clip(r.document.window_title, kTitleLimit, false);
  clean_and_clip(r.document.page_title, kTitleLimit, false);
  if (r.document.url) r.document.url = clean_url(*r.document.url);
  clean_and_clip(r.input.before, kBeforeLimit, true);
  clean_and_clip(r.input.selected, kSelectedLimit, false);
  clean_and_clip(r.input.after, kAfterLimit, false);
  if (r.nearby_text.size() > kNearbyEntries) r.nearby_text.resize(kNearbyEntries);
  std::size_t budget = kNearbyLimit;
  for (auto& e : r.nearby_text) {
    e.fragment.text = clean_text(e.fragment.text);
    clip_fragment(e.fragment, budget, false);
    budget -= std::min(budget, char_count(e.fragment.text));
  }
  std::erase_if(r.nearby_text, [](const CleanupNearbyText& e) { return utf8::is_blank(e.fragment.text); });
  const std::uint64_t limit = std::min(policy.max_payload_bytes, kPayloadLimit);
  while (r.payload_bytes() > limit)
    if (!shrink_once(r)) return std::nullopt;
  if (!r.validate()) return std::nullopt;
  return r;
}

Result<CleanupContextV1> read_cleanup_context(std::string_view json) {
  const Value root = PARLINO_TRY(strict_json::parse(json));
  PARLINO_TRY(check_members(root, "cleanup context", {"version", "document", "input", "nearby_text"},
                            {"version", "document", "input", "nearby_text"}));
  CleanupContextV1 r;
  r.version = static_cast<std::uint8_t>(PARLINO_TRY(strict_json::as_unsigned(*member(root, "version"), "version", 255)));
  const Value& document = *member(root, "document");
  PARLINO_TRY(check_members(document, "document", {"window_title", "page_title", "url"}, {}));
  r.document.window_title = PARLINO_TRY(optional_fragment(document, "window_title"));
  r.document.page_title = PARLINO_TRY(optional_fragment(document, "page_title"));
  if (const Value* url = member(document, "url"); url && url->kind != Kind::Null)
    r.document.url = PARLINO_TRY(strict_json::as_text(*url, "url"));
  const Value& input = *member(root, "input");
  PARLINO_TRY(check_members(input, "input", {"before", "selected", "after"}, {}));
  r.input.before = PARLINO_TRY(optional_fragment(input, "before"));
  r.input.selected = PARLINO_TRY(optional_fragment(input, "selected"));
  r.input.after = PARLINO_TRY(optional_fragment(input, "after"));
  const Value& nearby = *member(root, "nearby_text");
  if (nearby.kind != Kind::Array) return fail(strict_json::data_error("nearby_text must be an array"));
  for (const auto& item : nearby.items) r.nearby_text.push_back(PARLINO_TRY(read_nearby(item)));
  return r;
}

}  // namespace parlino::context::cleanup
