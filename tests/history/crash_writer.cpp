// A settings writer for the crash test: opens the store under the test data root given as its
// first argument and writes the keys "crash_<n>" for n = <second argument>, n + 1, ... for ever,
// printing each n on standard output once its write has returned.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "history/settings.h"
#include "history/store.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  ::setenv("PARLINO_TEST_DATA_ROOT", argv[1], 1);
  auto store = parlino::history::HistoryStore::open("parlino");
  if (!store) {
    std::fputs(store.error().report().c_str(), stderr);
    return 1;
  }
  for (long n = std::atol(argv[2]);; ++n) {
    auto connection = store->connect();
    if (!connection) return 1;
    if (!parlino::history::set_setting(*connection, fmt::format("crash_{}", n), std::to_string(n))) return 1;
    std::string ack = fmt::format("{}\n", n);
    if (::write(STDOUT_FILENO, ack.data(), ack.size()) != static_cast<ssize_t>(ack.size())) return 1;
  }
}
