// tervolan: the desktop client. Everything happens in the libraries; this only runs them.
#include "client/cli/run.h"
#ifdef TERVOLAN_HAVE_GUI
#include "client/gui/window_run.h"
#endif

int main(int argc, char** argv) {
#ifdef TERVOLAN_HAVE_GUI
  return tervolan_main(argc, argv, tervolan_window_run);
#else
  return tervolan_main(argc, argv);
#endif
}
