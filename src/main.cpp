/*
 * Hands the arguments to `run_process` and returns its result as exit code.
 */
#include "app/entry.h"

int main(int argc, char** argv) { return parlino::app::entry::run_process(argc, argv); }
