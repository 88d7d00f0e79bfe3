// The launcher program. Its arguments are the engine's: it hands them on
// behind the engine's two switches and reads nothing of them.
#include "launcher/platform.h"
#include "launcher/setup.h"

int main(int argc, char** argv) {
  Setup::HardenProcess();
  return Setup::RunSetup(Setup::LauncherArguments(argc, argv));
}
