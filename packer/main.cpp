#include <cstring>

#include "console.h"
#include "packer.h"

namespace {

const char kUsage[] =
    "Usage: molvarin CONFIG Dyymmdd [MAX]\n"
    "       molvarin CONFIG MAX\n"
    "       molvarin --recover CONFIG\n"
    "Packs the message base of a Taldor board. In every conference it deletes the\n"
    "messages dated before yymmdd (a day at least a year ago), or the oldest of a\n"
    "conference of more than MAX (1000 to 40000) until MAX - 1 are left, or both;\n"
    "it shows the plan and asks before it changes anything. The session is logged\n"
    "to MOLVARIN.LOG in the current directory.\n"
    "--recover CONFIG puts the board back in order after a pack that failed or was\n"
    "interrupted.\n"
    "\n"
    "CONFIG is the board's configuration file. The drive X: of the board's main\n"
    "directory is the directory named by the environment variable TALDOR_DRIVE_X;\n"
    "without it, the nearest directory above CONFIG that holds the main directory.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "\n"
    "The manual: man molvarin (and man sellwick for the killed-user sweeper).\n";

}  // namespace

int main(int argc, char** argv) {
  if (dos::AnsweredHelpOrVersion(argc, argv, kUsage, "molvarin " TALDOR_VERSION)) return 0;
  static molvarin::Packer packer;
  if (argc > 1 && std::strcmp(argv[1], "--recover") == 0) molvarin::RunRecovery(packer, argc, argv);
  molvarin::StartSession(packer, argc, argv);
  molvarin::RunPacker(packer);
}
