// A process that hosts input the way the agent does, for the tests that kill or stop one: it
// types the text of its first argument through a session's input and `tessary-input`, types the
// second one (if given) at each SIGUSR1, so that a test can have it act after a change it made on
// the display, and at SIGTERM ends the session and exits normally (which gives back the spare key
// codes).

#include <csignal>

#include "app/host/input/input.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  // Every thread inherits the mask, so the signals wait for sigwait below.
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  using tessary::proto::InputEvent;
  tessary::app::input::SessionInput session(1);
  session.forward({InputEvent{InputEvent::Text{argv[1]}}}, std::nullopt);
  int sig = 0;
  while (sigwait(&wanted, &sig) == 0 && sig == SIGUSR1)
    if (argc > 2) session.forward({InputEvent{InputEvent::Text{argv[2]}}}, std::nullopt);
  session.end();
  return 0;
}
