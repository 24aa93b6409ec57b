// The branding file: any text loads or fails with an error, and a loaded brand has the fixed
// product id.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/branding.h"
#include "fuzz_support.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = [] {
    std::string p = "/tmp/parlino-branding-fuzz-" + std::to_string(::getpid()) + ".toml";
    ::setenv("PARLINO_BRANDING", p.c_str(), 1);
    return p;
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto brand = config::BrandConfig::load();
  if (!brand) {
    PARLINO_FUZZ_CHECK(!brand.error().message().empty());
    return 0;
  }
  PARLINO_FUZZ_CHECK(brand->product_id == "parlino");
  return 0;
}
