// Formatting every message of every catalogue with sample values. The first pass is cold: the
// first format of the process builds the runtime (parses the en-US catalogue), the first format of
// each other locale parses that locale's catalogue, and the first format of each message compiles
// its pattern; they are printed apart before the warm benchmarks. The warm figures stand beside a raw baseline: the same patterns precompiled as ICU
// message formats and formatted directly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/messagepattern.h>
#include <unicode/msgfmt.h>

#include "locale/catalogs.h"
#include "locale/locale.h"
#include "support/bench/run.h"

namespace parlino::locale {
namespace {

using Clock = std::chrono::steady_clock;

struct Sample {
  std::string id;
  std::string pattern;
  LocalizedMessage::Pairs values;
  std::vector<icu::UnicodeString> names;
  std::vector<icu::Formattable> raw_values;
};

struct LocaleSamples {
  std::string tag;
  std::vector<Sample> samples;
};

// Sample values by argument: a number for counts, minutes and line numbers, a short text otherwise.
void add_value(Sample& sample, const std::string& name) {
  const bool numeric = name == "count" || name == "minutes" || name == "line";
  sample.values.emplace_back(name, numeric ? MessageValue::number(3) : MessageValue::string("Sample"));
  sample.names.push_back(icu::UnicodeString::fromUTF8(name));
  if (numeric)
    sample.raw_values.emplace_back(3.0);
  else
    sample.raw_values.emplace_back(icu::UnicodeString(u"Sample"));
}

std::vector<std::string> argument_names(const std::string& pattern) {
  UErrorCode status = U_ZERO_ERROR;
  UParseError parse_error{};
  icu::MessagePattern parsed(icu::UnicodeString::fromUTF8(pattern), &parse_error, status);
  std::vector<std::string> names;
  if (U_FAILURE(status)) return names;
  for (int32_t i = 0; i < parsed.countParts(); ++i) {
    if (parsed.getPart(i).getType() != UMSGPAT_PART_TYPE_ARG_NAME) continue;
    std::string name;
    parsed.getSubstring(parsed.getPart(i)).toUTF8String(name);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

const std::vector<LocaleSamples>& all_samples() {
  static const std::vector<LocaleSamples> samples = [] {
    std::vector<LocaleSamples> out;
    for (const auto& catalog : MESSAGE_CATALOGS) {
      LocaleSamples locale{std::string(catalog.tag), {}};
      const auto parsed = nlohmann::json::parse(catalog.json);
      for (const auto& [id, pattern] : parsed.items()) {
        Sample sample{id, pattern.get<std::string>(), {}, {}, {}};
        for (const auto& name : argument_names(sample.pattern)) add_value(sample, name);
        locale.samples.push_back(std::move(sample));
      }
      out.push_back(std::move(locale));
    }
    return out;
  }();
  return samples;
}

std::size_t message_count() {
  std::size_t n = 0;
  for (const auto& locale : all_samples()) n += locale.samples.size();
  return n;
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

void use(std::string_view tag) { initialize(*UiLanguagePreference::parse(tag)); }

// One cold pass over every message: the process's first format, each locale's first format and
// the rest of the pass, timed apart.
void cold_pass() {
  const auto& locales = all_samples();
  use(locales.front().tag);
  auto start = Clock::now();
  benchmark::DoNotOptimize(format(locales.front().samples.front().id, locales.front().samples.front().values));
  const double first_in_process = micros(Clock::now() - start);

  std::vector<double> first_per_locale;
  std::vector<double> per_message;
  double total = first_in_process;
  for (std::size_t l = 0; l < locales.size(); ++l) {
    use(locales[l].tag);
    for (std::size_t m = (l == 0 ? 1 : 0); m < locales[l].samples.size(); ++m) {
      const auto& s = locales[l].samples[m];
      start = Clock::now();
      benchmark::DoNotOptimize(format(s.id, s.values));
      const double us = micros(Clock::now() - start);
      total += us;
      (m == 0 ? first_per_locale : per_message).push_back(us);
    }
  }
  std::printf("cold pass over %zu messages in %zu locales\n", message_count(), locales.size());
  std::printf("  first format of the process (runtime built, en-US catalogue parsed): %10.1f us\n", first_in_process);
  std::printf("  first format of each locale (its catalogue parsed): median %.1f us, max %.1f us\n", median(first_per_locale),
              *std::max_element(first_per_locale.begin(), first_per_locale.end()));
  std::printf("  every other first format (pattern compiled): median %.2f us\n", median(per_message));
  std::printf("  cold total: %.1f ms\n", total / 1000);
}

// The formatted pass: every id of every locale, through the runtime.
void FormatEveryMessage(benchmark::State& state) {
  const auto& locales = all_samples();
  for (auto _ : state) {
    for (const auto& locale : locales) {
      use(locale.tag);
      for (const auto& s : locale.samples) benchmark::DoNotOptimize(format(s.id, s.values));
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * message_count()));
}
BENCHMARK(FormatEveryMessage)->Unit(benchmark::kMillisecond);

// Baseline: the same patterns precompiled as ICU message formats, formatted directly.
struct RawFormats {
  std::vector<std::unique_ptr<icu::MessageFormat>> formats;
  std::vector<const Sample*> samples;
};

const RawFormats& raw_formats() {
  static const RawFormats raw = [] {
    RawFormats out;
    for (const auto& locale : all_samples()) {
      UErrorCode status = U_ZERO_ERROR;
      const auto icu_locale = icu::Locale::forLanguageTag(locale.tag, status);
      for (const auto& s : locale.samples) {
        UParseError parse_error{};
        status = U_ZERO_ERROR;
        out.formats.push_back(std::make_unique<icu::MessageFormat>(icu::UnicodeString::fromUTF8(s.pattern), icu_locale,
                                                                  parse_error, status));
        out.samples.push_back(&s);
      }
    }
    return out;
  }();
  return raw;
}

std::string raw_format(const RawFormats& raw, std::size_t i) {
  icu::UnicodeString out;
  UErrorCode status = U_ZERO_ERROR;
  const auto& s = *raw.samples[i];
  raw.formats[i]->format(s.names.data(), s.raw_values.data(), static_cast<int32_t>(s.raw_values.size()), out, status);
  std::string text;
  out.toUTF8String(text);
  return text;
}

void RawIcuBaseline(benchmark::State& state) {
  const auto& raw = raw_formats();
  for (auto _ : state)
    for (std::size_t i = 0; i < raw.formats.size(); ++i) benchmark::DoNotOptimize(raw_format(raw, i));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * raw.formats.size()));
}
BENCHMARK(RawIcuBaseline)->Unit(benchmark::kMillisecond);

// Median per message, warm, for both paths; each message timed over a few repetitions.
void median_per_message() {
  constexpr int kReps = 20;
  std::vector<double> ours;
  for (const auto& locale : all_samples()) {
    use(locale.tag);
    for (const auto& s : locale.samples) {
      const auto start = Clock::now();
      for (int r = 0; r < kReps; ++r) benchmark::DoNotOptimize(format(s.id, s.values));
      ours.push_back(micros(Clock::now() - start) / kReps);
    }
  }
  const auto& raw = raw_formats();
  std::vector<double> baseline;
  for (std::size_t i = 0; i < raw.formats.size(); ++i) {
    const auto start = Clock::now();
    for (int r = 0; r < kReps; ++r) benchmark::DoNotOptimize(raw_format(raw, i));
    baseline.push_back(micros(Clock::now() - start) / kReps);
  }
  const double a = median(ours), b = median(baseline);
  std::printf("warm median per message: runtime %.2f us, raw ICU %.2f us, ratio %.2f\n", a, b, b > 0 ? a / b : 0);
}

}  // namespace
}  // namespace parlino::locale

int main(int argc, char** argv) {
  parlino::locale::cold_pass();
  parlino::locale::median_per_message();
  return parlino::test::run_benchmarks(argc, argv);
}
