#include <csignal>

#include "app/entry.h"

int main() {
  // A write to a peer that has gone (the X server at a sign-out, a console that closed its
  // socket, a child's pipe) must come back as an error to the code that wrote, which knows
  // what to do about it, rather than end the whole process.
  std::signal(SIGPIPE, SIG_IGN);
  return tessary::app::run();
}
