// tervolan: the desktop client. Everything happens in the libraries; this only runs them.
#include "client/cli/run.h"

int main(int argc, char** argv) {
  return tervolan_main(argc, argv);
}
