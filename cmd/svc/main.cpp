// Entry point: log format, command line, configuration, then the service
// idles until a signal ends it.
#include <unistd.h>

#include "config/config.h"
#include "platform/log/log.h"

int main(int, char**) {
  sdsync::LogInfo("Application started");
  for (;;) pause();
}
