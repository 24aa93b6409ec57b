// The update archive: any bytes as the downloaded archive are refused or unpacked into the given
// folder only, as regular files and folders under the release root, with the seal beside them.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fuzz_support.h"
#include "updates/desktop/archive.h"

using namespace parlino;
namespace fs = std::filesystem;

namespace {

const fs::path& work() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "update-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  const fs::path archive = work() / "artifact.zip";
  const fs::path destination = work() / "unpacked";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::remove_all(destination);
  fs::create_directory(destination);
  auto release = updates::desktop::unpack_update(archive, destination);
  if (release) {
    PARLINO_FUZZ_CHECK(*release == destination / updates::desktop::kArchiveRoot);
    PARLINO_FUZZ_CHECK(fs::is_regular_file(*release / ".parlino-seal"));
    PARLINO_FUZZ_CHECK(fs::is_regular_file(*release / "parlino"));
  }
  // Whatever happened, nothing lies outside the destination and nothing in it is a link.
  std::size_t outside = 0;
  for (const auto& entry : fs::directory_iterator(work())) outside += entry.path() != archive && entry.path() != destination;
  PARLINO_FUZZ_CHECK(outside == 0);
  for (const auto& entry : fs::recursive_directory_iterator(destination)) {
    PARLINO_FUZZ_CHECK(!entry.is_symlink());
    PARLINO_FUZZ_CHECK(entry.is_regular_file() || entry.is_directory());
    const auto relative = entry.path().lexically_relative(destination);
    PARLINO_FUZZ_CHECK(!relative.empty() && *relative.begin() == updates::desktop::kArchiveRoot);
  }
  return 0;
}
