// Catalogue formatting with arbitrary values: every message formats, in every language, and
// serialises to JSON that parses, whatever the bytes of its values.
#include <fuzzer/FuzzedDataProvider.h>

#include <string>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "locale/message.h"

using namespace parlino;

namespace {

// Messages whose texts take values of each kind: plain, number, plural and an unknown id.
constexpr const char* kIds[] = {"confirmDialog.actionCouldNotBeCompleted", "native.auth.passwordMax",
                                "native.auth.rateLimitedTryAgainInMinutes", "native.capsule.handsFree",
                                "productivity.pendingCount", "no.such.message"};
constexpr const char* kNames[] = {"value", "count", "minutes", "shortcut", "time", "version"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::string id = in.ConsumeBool() ? std::string(in.PickValueInArray(kIds)) : in.ConsumeRandomLengthString(64);
  locale::LocalizedMessage::Pairs values;
  const int count = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < count; ++i) {
    std::string name = in.ConsumeBool() ? std::string(in.PickValueInArray(kNames)) : in.ConsumeRandomLengthString(16);
    switch (in.ConsumeIntegralInRange(0, 2)) {
      case 0: values.emplace_back(std::move(name), locale::MessageValue::string(in.ConsumeRandomLengthString(256))); break;
      case 1: values.emplace_back(std::move(name), locale::MessageValue::number(in.ConsumeFloatingPoint<double>())); break;
      default: values.emplace_back(std::move(name), locale::MessageValue::boolean(in.ConsumeBool())); break;
    }
  }
  const auto message = locale::LocalizedMessage::with_values(std::move(id), std::move(values));
  (void)message.text();
  (void)message.debug();
  std::string json;
  locale::append_json(json, message);
  PARLINO_FUZZ_CHECK(nlohmann::json::accept(json));
  return 0;
}
