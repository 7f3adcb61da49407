#include <cstdio>
#include <cstring>

#include "packer.h"

namespace {

const char kUsage[] =
    "Usage: molvarin CONFIG Dyymmdd [MAX]\n"
    "       molvarin CONFIG MAX\n"
    "       molvarin --recover CONFIG\n"
    "Packs the message base of a Taldor board. In every conference it deletes the\n"
    "messages dated before yymmdd (a day at least a year ago), or all but the\n"
    "newest MAX (1000 to 40000), or both; it shows the plan and asks before it\n"
    "changes anything. The session is logged to MOLVARIN.LOG in the current\n"
    "directory.\n"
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

// Alone on the command line, --help and --version are answered on standard
// output and nothing else happens: no log, no screen cleared.
bool AnsweredQuestion(int argc, char** argv) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, stdout);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::fputs("molvarin " TALDOR_VERSION "\n", stdout);
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (AnsweredQuestion(argc, argv)) return 0;
  static molvarin::Packer packer;
  molvarin::StartSession(packer, argc, argv);
  molvarin::RunPacker(packer);
}
