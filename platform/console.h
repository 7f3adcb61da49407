// The screen, the keyboard and the ways out of the program.
//
// On a terminal, PC colour numbers become ANSI colours (unless NO_COLOR is
// set, or TERM is unset or dumb), code page 865 text becomes UTF-8, control
// bytes in the text are shown as their code page glyphs and lines end with
// LF. Anywhere else the screen gets exactly the bytes DOS would show: code
// page bytes, CR LF, no colour.
//
// What is written is gathered and reaches the screen when it passes a page,
// a tenth of a second after it was written, and always before a key read, a
// diagnostic on standard error, or the end of the program.
//
// Ctrl-C is Ctrl-Break, and SIGTERM and SIGQUIT end the program too: each
// takes effect at the next screen write or key read (exit code 255 after a
// break; the signal itself otherwise), with what open files buffer written
// and the terminal restored. A second SIGTERM or SIGQUIT ends it at once,
// and so does the first one that comes while the program waits in an open
// or a lock of a file. A signal ignored at start (a script's background job
// has SIGINT and SIGQUIT ignored) stays ignored.
#pragma once

#include <cstdint>
#include <string_view>

namespace dos {

// --help or --version alone on the command line: the usage or the version
// line on standard output, and true; nothing else is done. exitCode is 0, or
// 1 when the text could not be written (said on standard error, after the
// program's name).
bool AnsweredHelpOrVersion(int argc, char** argv, const char* program, const char* usage, const char* version,
                           int* exitCode);

// Prepares the console: closed standard descriptors opened on /dev/null,
// break and signal handling on, SIGPIPE and SIGHUP ignored. Colours are
// written only when useColours and the screen is a terminal that has them.
void ConsoleStart(bool useColours);
bool ScreenIsTerminal();
void ClearScreen();
void SetTextColor(int pcColor);
// Text as the board and the program give it; line ends come only from
// WriteLine and WriteLineEnd.
void WriteText(std::string_view codePageBytes);
// Progress marks (dots). On a terminal a run of them is drawn as one line
// redrawn in place, a count and a bar; anywhere else they are the bytes.
void WriteProgress(std::string_view codePageBytes);
// On a terminal, a line that says what is being done, drawn below the last
// whole line and erased by the next thing written; it replaces the one shown
// before. Nothing anywhere else (a break still takes effect here).
void ShowStatus(std::string_view codePageBytes);
// Backspaces (BS bytes on every screen), then text: one redraw of a field.
void WriteAfterBackspaces(int backspaces, std::string_view codePageBytes);
void WriteLineEnd();
void WriteLine(std::string_view codePageBytes);
// A break or end signal that came takes effect here, as at a screen write,
// for a program that holds its lines back for a while.
void HonourBreak();
// One key without echo; false at end of input.
bool ReadKey(std::uint8_t* key);

// Code page 865 bytes as UTF-8 (control characters pass unchanged).
void AppendUtf8(std::string_view codePageBytes, std::string* out);

// Ends the program: the screen written, what open files buffer is written,
// the terminal restored.
[[noreturn]] void ExitProgram(int code);

}  // namespace dos
