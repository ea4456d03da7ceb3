// The console host program as the window program starts it, for the tests:
//   console_host_runner --console-host --fd N --title TEXT
#include "frontend/console_host/console_host_main.h"

int main(int argc, char** argv) {
  return console_host_main(argc, argv);
}
