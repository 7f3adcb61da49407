/*
 * Answers help and version requests, then runs either a recovery or a packing session on one
 * Packer. RunRecovery and RunPacker do not return, so main itself returns only after help or
 * version.
 */
#include <cstring>

#include "console.h"
#include "packer.h"

namespace {

// The limits quoted here are enforced by AcceptedCount and CutOffLimit in the driver; change them
// together.
const char kUsage[] =
    "Usage: molvarin CONFIG Dyymmdd [COUNT]\n"
    "       molvarin CONFIG COUNT [COUNT]\n"
    "       molvarin --recover CONFIG\n"
    "Packs the message base of a Taldor board. In every conference it deletes the\n"
    "messages dated before yymmdd (a day at least a year ago), or the oldest of a\n"
    "conference of more than COUNT (1000 to 40000) until COUNT - 1 are left, or\n"
    "both; a second COUNT replaces the first. It shows the plan and asks before it\n"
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

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  // The screens and the log are MOLVARIN's own, unnumbered; the version is this port's.
  if (dos::AnsweredHelpOrVersion(argc, argv, "molvarin", kUsage, "molvarin (MOLVARIN for Linux) " TALDOR_VERSION,
                                 &exitCode))
    return exitCode;
  // Static storage keeps the conference table and the rest of the state off the stack.
  static molvarin::Packer packer;
  // Only the first argument selects recovery. No else is needed, because the call ends the
  // program.
  if (argc > 1 && std::strcmp(argv[1], "--recover") == 0) molvarin::RunRecovery(packer, argc, argv);
  // Comes back only when the command line and configuration were accepted.
  molvarin::StartSession(packer, argc, argv);
  molvarin::RunPacker(packer);
}
