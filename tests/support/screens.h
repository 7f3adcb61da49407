// The programs' own screen and log texts, byte for byte, for the whole-program
// tests to build what a run must show from.
#pragma once

#include <string>

namespace screens {

namespace molvarin {

// A fatal error on the screen: its heading, its lines, the key prompt. The
// log gets the lines alone (for the errors that reach it).
inline std::string ErrorHeading(int n) {
  return "\r\nError #" + std::to_string(n) + "! (See the manual MOLVARIN.DOC for information!)\r\n";
}
inline const std::string kAnyKeyTail = "\r\nAny key: \r\n\r\n";
inline std::string ErrorScreen(int n, const std::string& lines) { return ErrorHeading(n) + lines + kAnyKeyTail; }

inline const std::string kSyntaxLines =  // error 1
    "Syntax: MOLVARIN <drive:\\path\\taldor_cfg_file> <[Dyymmdd] [max msgs/cnf]>\r\n"
    "\r\n"
    "Warning: If you have not read the manual already, do it before you run\r\n"
    "         this program. It is vital that you know how to use it.\r\n";
inline const std::string kError2Lines = "Error analyzing message file system!\r\n";
inline const std::string kError3Lines = "Logfile MOLVARIN.LOG error!\r\n";
inline const std::string kError4Lines = "FATAL DISK ERROR! Read the DOC-file about 'fatal disk errors' NOW!\r\n";
inline const std::string kError6Lines =
    "Error updating USERS.DAT. Your system will still work fine, but some of\r\n"
    "your less frequent users may experience problems reading messages.\r\n";

// The analysis: its heading down to the table's rule, and what follows the table.
inline const std::string kAnalysisHeading =
    "Analyzing conference system\r\n\r\n"
    "Conference name   Delete below message   Messages to delete\r\n" +
    std::string(59, '\xC4') + "\r\n";
inline const std::string kNothingToPack =
    "Found no conferences to pack according to the given spesifications.\r\n";
inline const std::string kPrompt = "Continue [Y/N]: \r\n";

// Packing: the line that opens a conference (its name in a field of 31) and
// the indent of the lines below it.
inline std::string PackingLine(const std::string& name) {
  return "\r\nNow packing " + name + std::string(31 - name.size(), ' ') + "\r\n";
}
inline const std::string kIndent(12, ' ');

// The closing lines.
inline const std::string kEnding = "\r\nENDING SESSION OK\r\n\r\n";
inline const std::string kAborted = "\r\nMessage packing aborted\r\n\r\nENDING SESSION OK\r\n\r\n";

}  // namespace molvarin

namespace sellwick {

// A fatal error: the number and one line, no key prompt.
inline std::string Fatal(int code, const std::string& line) {
  return "\r\nError #" + std::to_string(code) + "!\r\n" + line + "\r\n\r\n";
}
inline const std::string kConfigLine = "Cannot find/read config file given as parameter";  // error 1
inline const std::string kBoardLine =  // error 3
    "Information in your Taldor configfile does not appear to be correct";
inline const std::string kDiskLine =  // errors 5 to 9
    "Disk access error! Run \"CHKDSK /F\" or other disk utilities";

}  // namespace sellwick

}  // namespace screens
