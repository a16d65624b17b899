// The program's start: options, the mode, the settings and the core, then the command-line mode
// (or, once it exists, the window).
#pragma once

// The whole run of `tervolan`; the exit status.
int tervolan_main(int argc, char** argv);
