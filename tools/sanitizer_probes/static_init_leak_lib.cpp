// A shared library whose static initialiser allocates a table and drops it.
#include <cstdio>

namespace {

bool made_table() {
  int* table = new int[6]{1, 2, 3, 4, 5, 6};
  const bool made = table[5] == 6;
  table = nullptr;
  return made;
}

const bool table_made = made_table();

}  // namespace

bool probe_table_made() { return table_made; }
