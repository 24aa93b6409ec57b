// Loads a shared library whose static initialiser leaks (static_init_leak_lib.cpp).
bool probe_table_made();

int main() { return probe_table_made() ? 0 : 1; }
