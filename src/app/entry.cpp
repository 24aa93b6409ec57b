#include "app/entry.h"

namespace parlino::entry {

int run_process(int, char**) { return 0; }

}  // namespace parlino::entry
