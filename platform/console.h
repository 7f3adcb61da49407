// The screen, the keyboard and the ways out of the program.
//
// On a terminal, PC colour numbers become ANSI colours (unless NO_COLOR is
// set), code page 865 text becomes UTF-8 and lines end with LF. Anywhere else
// the screen gets exactly the bytes DOS would show: code page bytes, CR LF,
// no colour. Ctrl-C is Ctrl-Break: it ends the program with exit code 255 at
// the next screen write or key read.
#pragma once

#include <cstdint>
#include <string_view>

namespace dos {

// Prepares the console: break handling on, SIGPIPE and SIGHUP ignored.
// Colours are written only when useColours and the screen is a terminal.
void ConsoleStart(bool useColours);
bool ScreenIsTerminal();
void ClearScreen();
void SetTextColor(int pcColor);
void WriteText(std::string_view codePageBytes);
// Progress marks (the packer's dots): they reach the screen a tenth of a
// second at a time, and before anything else is written.
void WriteProgress(std::string_view codePageBytes);
void WriteLineEnd();
void WriteLine(std::string_view codePageBytes);
// One key without echo; false at end of input.
bool ReadKey(std::uint8_t* key);

// Code page 865 bytes as UTF-8 (control characters pass unchanged).
void AppendUtf8(std::string_view codePageBytes, std::string* out);

// Ends the program: what open files buffer is written, the terminal restored.
[[noreturn]] void ExitProgram(int code);

}  // namespace dos
