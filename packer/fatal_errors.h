// The packer's numbered fatal errors: their message lines and where they go.
#pragma once

#include <cstdint>

namespace molvarin {

struct FatalErrorText {
  std::uint8_t number;
  bool toLog;  // through LogLine, else the screen only
  const char* lines[4];
};

inline constexpr FatalErrorText kFatalErrors[] = {
    {1, false,
     {"Syntax: MOLVARIN <drive:\\path\\taldor_cfg_file> <[Dyymmdd] [max msgs/cnf]>", "",
      "Warning: If you have not read the manual already, do it before you run",
      "         this program. It is vital that you know how to use it."}},
    {2, true, {"Error analyzing message file system!"}},
    {3, false, {"Logfile MOLVARIN.LOG error!"}},
    {4, true, {"FATAL DISK ERROR! Read the DOC-file about 'fatal disk errors' NOW!"}},
    // The third line of error 5 is made at run time from the main directory.
    {5, true,
     {"In your Taldor config file, the path to the MAIN directory is not",
      "specified with a drive letter! You need to change that."}},
    {6, true,
     {"Error updating USERS.DAT. Your system will still work fine, but some of",
      "your less frequent users may experience problems reading messages."}},
    {7, true, {"Not enough memory!"}},
};

}  // namespace molvarin
