#include "app/entry.h"

int main(int argc, char** argv) { return parlino::entry::run_process(argc, argv); }
