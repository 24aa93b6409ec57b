// The TOML configuration: any file text loads or fails with an error, and a loaded configuration
// keeps the documented ranges.
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "config/app_config.h"
#include "fuzz_support.h"

using namespace parlino;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string path = [] {
    std::string p = "/tmp/parlino-toml-fuzz-" + std::to_string(::getpid()) + ".toml";
    ::setenv("PARLINO_CONFIG", p.c_str(), 1);
    return p;
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto config = config::AppConfig::load();
  if (!config) {
    PARLINO_FUZZ_CHECK(!config.error().message().empty());
    return 0;
  }
  PARLINO_FUZZ_CHECK(config->diagnostics.max_file_bytes >= 10000 && config->diagnostics.max_file_bytes <= 100000000);
  PARLINO_FUZZ_CHECK(config->diagnostics.backup_count >= 1 && config->diagnostics.backup_count <= 10);
  return 0;
}
