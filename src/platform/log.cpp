// Placeholder: replaced by the real logger.
#include "platform/log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace orvek::platform {

void logf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
}
void fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vfprintf(stderr, fmt, ap);
  va_end(ap);
  fputc('\n', stderr);
  std::exit(1);
}
void logLine(std::string_view message) { fprintf(stderr, "%.*s\n", (int)message.size(), message.data()); }
void setLogFd(int) {}

}  // namespace orvek::platform
