// The single-instance hand-over: any message reads as a launch or fails; a launch that reads
// writes back to a message that reads as the same launch.
#include "fuzz_support.h"
#include "shell/single_instance.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  auto launch = shell::read_second_launch(fuzz::as_text(data, size));
  if (!launch) return 0;
  auto written = shell::write_second_launch(*launch);
  PARLINO_FUZZ_CHECK(written.has_value());
  auto again = shell::read_second_launch(*written);
  PARLINO_FUZZ_CHECK(again.has_value());
  // Texts that are not UTF-8 come back with replacement characters, so compare the second round.
  PARLINO_FUZZ_CHECK(shell::write_second_launch(*again).value() == *written);
  return 0;
}
