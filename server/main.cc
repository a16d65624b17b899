/*
 * Passes the command line on; the server's result becomes the exit status.
 */
#include "server/startup.h"

int main(int argc, char** argv) {
  return tervolan_server_main(argc, argv);
}
