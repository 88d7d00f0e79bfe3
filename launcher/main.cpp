// The launcher program. It reads no command line.
#include "launcher/platform.h"
#include "launcher/setup.h"

int main() {
  Setup::HardenProcess();
  return Setup::RunSetup();
}
