// A process that hosts input the way the agent does, for the tests that kill or stop one: it
// types the text of its first argument through a session's input and `tessary-input`, then
// waits for SIGTERM, ends the session and exits normally (which gives back the spare key codes).

#include <csignal>

#include "app/host/input/input.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Every thread inherits the mask, so the signal waits for sigwait below.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  tessary::app::input::SessionInput session(1);
  session.forward({tessary::proto::InputEvent{tessary::proto::InputEvent::Text{argv[1]}}}, std::nullopt);
  int sig = 0;
  sigwait(&term, &sig);
  session.end();
  return 0;
}
