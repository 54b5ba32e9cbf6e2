// The server process: reads JSON requests from standard input, one per line,
// and answers each on standard output. Logs go to standard error.
#include <iostream>

#include "server/requestLoop.h"

int main() {
  // Requests are read through std::cin alone, so it may keep its own buffer
  // instead of a locked C-stdio call per byte: a request carries a whole
  // file. Nothing in the server reads standard input through C stdio, and
  // answers are written to a file descriptor.
  std::ios::sync_with_stdio(false);
  prepareProcess();
  int status = 0;
  {
    ContextMap contexts;
    status = serveRequests(std::cin, contexts);
  }
  return status;
}
