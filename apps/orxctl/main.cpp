#include "ctlMain.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv)
{
   // A closed output pipe (orxctl log | head) ends with EPIPE, not a signal.
   std::signal(SIGPIPE, SIG_IGN);
   std::ios::sync_with_stdio(false);
   std::vector<std::string> args(argv + 1, argv + argc);
   int status = OrxCtl::Main(args, std::cout, std::cerr);
   std::cout.flush();
   return status;
}
