// kestrune-cmd: the back-end without a window. Commands arrive as JSON lines
// on standard input and answers and events leave as JSON lines on standard
// output (see lib/headless_host.h); diagnostic lines go to standard error.
//
// It takes the development options of lib/development_options.h.
#include "lib/headless_driver.h"

int main(int argc, char** argv) { return kestrune::lib::run_headless_driver(argc, argv, "kestrune-cmd", nullptr); }
