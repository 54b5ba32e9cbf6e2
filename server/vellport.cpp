// The server process: reads JSON requests from standard input, one per line,
// and answers each on standard output. Logs go to standard error.
#include <iostream>

#include "server/requestLoop.h"

int main() {
  prepareProcess();
  int status = 0;
  {
    ContextMap contexts;
    status = serveRequests(std::cin, contexts);
  }
  return status;
}
