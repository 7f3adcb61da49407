#include "console.h"

#include <signal.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "diagnostics.h"
#include "dos_files.h"

namespace dos {
namespace {

volatile sig_atomic_t breakPressed = 0;
bool terminalScreen = false;
bool colours = false;
bool keyboardIsTerminal = false;
bool terminalSaved = false;
bool terminalRaw = false;
termios savedTerminal;

// Progress marks not yet on the screen, and when the screen was last written.
std::string pendingProgress;
timespec lastScreenWrite{};
constexpr long kProgressDelayMs = 100;
constexpr std::size_t kProgressChunk = 4096;

// Code page 865 from 0x80 on.
const char16_t kHighHalf[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,  // 80
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,  // 88
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,  // 90
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x20A7, 0x0192,  // 98
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,  // A0
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00A4,  // A8
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,  // E0
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,  // E8
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,  // F0
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,  // F8
};

void OnBreak(int) { breakPressed = 1; }

void RestoreTerminal() {
  if (terminalRaw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalRaw = false;
  }
  if (colours) {
    static const char reset[] = "\x1b[0m";
    ssize_t ignored = ::write(STDOUT_FILENO, reset, sizeof reset - 1);
    (void)ignored;
  }
}

void WriteScreen(const std::string& bytes);

void CheckBreak() {
  if (breakPressed) {
    // What was written before the break still shows.
    if (!pendingProgress.empty()) {
      std::string bytes;
      bytes.swap(pendingProgress);
      WriteScreen(bytes);
    }
    SalvageOpenFiles();
    RestoreTerminal();
    ::_exit(255);
  }
}

// Screen writes are not checked: a screen that went away must not stop a run.
void WriteScreen(const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, left);
    if (w < 0 && errno == EINTR) {
      CheckBreak();
      continue;
    }
    if (w <= 0) return;
    p += w;
    left -= static_cast<std::size_t>(w);
  }
}

long MillisecondsSince(const timespec& then) {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

void FlushProgress() {
  if (pendingProgress.empty()) return;
  std::string bytes;
  bytes.swap(pendingProgress);
  WriteScreen(bytes);
  ::clock_gettime(CLOCK_MONOTONIC, &lastScreenWrite);
}

// Everything else reaches the screen at once, after any progress marks.
void RawWrite(const std::string& bytes) {
  FlushProgress();
  WriteScreen(bytes);
  ::clock_gettime(CLOCK_MONOTONIC, &lastScreenWrite);
}

}  // namespace

void Diagnostic(std::string_view line) {
  std::string text(line);
  text += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void AppendUtf8(std::string_view codePageBytes, std::string* out) {
  for (unsigned char c : codePageBytes) {
    if (c < 0x80) {
      out->push_back(static_cast<char>(c));
      continue;
    }
    char16_t u = kHighHalf[c - 0x80];
    if (u < 0x800) {
      out->push_back(static_cast<char>(0xC0 | (u >> 6)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    } else {
      out->push_back(static_cast<char>(0xE0 | (u >> 12)));
      out->push_back(static_cast<char>(0x80 | ((u >> 6) & 0x3F)));
      out->push_back(static_cast<char>(0x80 | (u & 0x3F)));
    }
  }
}

void ConsoleStart(bool useColours) {
  GuardStandardDescriptors();
  struct sigaction action {};
  action.sa_handler = OnBreak;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a key read wakes up to see the break
  ::sigaction(SIGINT, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  terminalScreen = ::isatty(STDOUT_FILENO) == 1;
  const char* noColor = std::getenv("NO_COLOR");
  colours = useColours && terminalScreen && (noColor == nullptr || *noColor == '\0');
  keyboardIsTerminal = ::isatty(STDIN_FILENO) == 1;
  if (keyboardIsTerminal && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) terminalSaved = true;
}

bool ScreenIsTerminal() { return terminalScreen; }

void ClearScreen() {
  CheckBreak();
  if (terminalScreen) RawWrite("\x1b[H\x1b[2J");
}

void SetTextColor(int pcColor) {
  CheckBreak();
  if (!colours) return;
  // PC and ANSI order the base colours differently (PC 1 is blue, 4 red).
  static const char kAnsi[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
  std::string sequence = "\x1b[0;";
  sequence += (pcColor & 8) ? '9' : '3';
  sequence += kAnsi[pcColor & 7];
  sequence += 'm';
  RawWrite(sequence);
}

void WriteText(std::string_view codePageBytes) {
  CheckBreak();
  if (terminalScreen) {
    std::string utf8;
    AppendUtf8(codePageBytes, &utf8);
    RawWrite(utf8);
  } else {
    RawWrite(std::string(codePageBytes));
  }
}

void WriteProgress(std::string_view codePageBytes) {
  CheckBreak();
  if (terminalScreen) AppendUtf8(codePageBytes, &pendingProgress);
  else pendingProgress.append(codePageBytes);
  if (pendingProgress.size() >= kProgressChunk || MillisecondsSince(lastScreenWrite) >= kProgressDelayMs)
    FlushProgress();
}

void WriteLineEnd() {
  CheckBreak();
  RawWrite(terminalScreen ? "\n" : "\r\n");
}

void WriteLine(std::string_view codePageBytes) {
  CheckBreak();
  std::string line;
  if (terminalScreen) {
    AppendUtf8(codePageBytes, &line);
    line += '\n';
  } else {
    line.assign(codePageBytes);
    line += "\r\n";
  }
  RawWrite(line);
}

bool ReadKey(std::uint8_t* key) {
  CheckBreak();
  FlushProgress();
  if (keyboardIsTerminal && terminalSaved && !terminalRaw) {
    termios raw = savedTerminal;
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) terminalRaw = true;
  }
  bool ok = false;
  for (;;) {
    unsigned char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      *key = c;
      ok = true;
      break;
    }
    if (n < 0 && errno == EINTR) {
      CheckBreak();
      continue;
    }
    break;
  }
  if (terminalRaw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalRaw = false;
  }
  CheckBreak();
  return ok;
}

void ExitProgram(int code) {
  FlushProgress();
  SalvageOpenFiles();
  RestoreTerminal();
  ::_exit(code);
}

}  // namespace dos
