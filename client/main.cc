// tervolan: the desktop client. Everything happens in the application object; this only creates
// it, runs it and ends with its status.
#include "client/core/application.h"

int main(int argc, char** argv) {
  int status;
  {
    TervolanApplication app;
#ifdef TERVOLAN_HAVE_GUI
    app.set_gui_factory(tervolan_gui_new);
#endif
    status = app.run(argc, argv);
  }
  return status;
}
