// "twl-node": runs node on its arguments. Node is started by the absolute
// path found at build time, with this program's arguments unchanged; no
// shell and no PATH search.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <vector>

int main(int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(const_cast<char*>(VP_NODE_PATH));
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  execv(VP_NODE_PATH, args.data());
  std::cerr << "twl-node: cannot run " << VP_NODE_PATH << ": " << std::strerror(errno) << std::endl;
  return 127;
}
