#include "console.h"

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics.h"
#include "dos_files.h"
#include "host_paths.h"

namespace dos {
namespace {

// What the signal handlers share with the program. The handlers run on the
// main thread only (others pass their signals on), so screenBusy tells them
// whether the screen's state is half changed.
volatile sig_atomic_t breakPressed = 0;
volatile sig_atomic_t endSignal = 0;    // SIGTERM or SIGQUIT, acted on at the next console call
volatile sig_atomic_t screenBusy = 0;   // the program is changing the screen's state
volatile sig_atomic_t flushDue = 0;     // the timer came while it was busy
volatile sig_atomic_t timerArmed = 0;
volatile sig_atomic_t terminalRaw = 0;  // the key read's settings are on
volatile sig_atomic_t keyWaiting = 0;
volatile sig_atomic_t outsideWait = 0;  // the main thread is in an open or a lock
pid_t mainThread = 0;

bool started = false;
bool terminalScreen = false;
bool capableTerminal = false;  // TERM names one that has colours and clear screen
// A terminal whose locale is not UTF-8 (LANG=C, say) gets the locale's own
// characters, else ASCII stand-ins: UTF-8 bytes would show as garbage there.
bool utf8Terminal = true;
iconv_t terminalConvert = reinterpret_cast<iconv_t>(-1);
std::string LocaleCodeset();
bool colours = false;
bool keyboardIsTerminal = false;
bool terminalSaved = false;
termios savedTerminal;
termios rawTerminal;

// The colour in force, to be set again after a stop.
char colourSequence[16];
std::size_t colourLength = 0;

// The screen bytes not yet written. A page is written at once, the rest a
// tenth of a second after it came.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kScreenCapacity = 3 * kPage;
constexpr std::size_t kProgressReserve = 2048;  // room for one drawing of the progress line
char screenBytes[kScreenCapacity];
std::size_t screenLength = 0;
constexpr long kFlushDelayUs = 100000;

// Diagnostics held back while the report they belong under is still to be
// shown; written at the release, or on the way out (a handler too).
constexpr std::size_t kHeldCapacity = 16384;
char heldLines[kHeldCapacity];
volatile sig_atomic_t heldLength = 0;
bool holding = false;

void WriteHeldLines() {
  std::size_t done = 0;
  const std::size_t length = static_cast<std::size_t>(heldLength);
  while (done < length) {
    const ssize_t n = ::write(STDERR_FILENO, heldLines + done, length - done);
    if (n <= 0 && errno != EINTR) break;
    if (n > 0) done += static_cast<std::size_t>(n);
  }
  heldLength = 0;
}

// On a terminal: the display column the cursor will be at, and a run of
// progress marks drawn in place from startColumn on.
std::size_t column = 0;
struct ProgressLine {
  bool active = false;
  bool dirty = false;  // counted, not yet drawn
  std::uint64_t count = 0;
  std::size_t startColumn = 0;
  std::size_t drawn = 0;  // columns the last drawing took
  char mark[8] = {'.'};
  std::size_t markLength = 1;
};
ProgressLine progress;
// On a terminal: the columns of a status line drawn below the last whole
// line, erased before anything else is written.
std::size_t statusDrawn = 0;
constexpr std::size_t kProgressCountField = 7;
constexpr std::size_t kProgressWidestBar = 200;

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

// The code page's glyphs of the control bytes 0x00 to 0x1F; 0x7F is a house.
const char16_t kControlGlyphs[32] = {
    0x0020, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022,  // 00
    0x25D8, 0x25CB, 0x25D9, 0x2642, 0x2640, 0x266A, 0x266B, 0x263C,  // 08
    0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7, 0x25AC, 0x21A8,  // 10
    0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,  // 18
};
constexpr char16_t kDeleteGlyph = 0x2302;

std::size_t EncodeUtf8(char16_t u, char* out) {
  if (u < 0x80) {
    out[0] = static_cast<char>(u);
    return 1;
  }
  if (u < 0x800) {
    out[0] = static_cast<char>(0xC0 | (u >> 6));
    out[1] = static_cast<char>(0x80 | (u & 0x3F));
    return 2;
  }
  out[0] = static_cast<char>(0xE0 | (u >> 12));
  out[1] = static_cast<char>(0x80 | ((u >> 6) & 0x3F));
  out[2] = static_cast<char>(0x80 | (u & 0x3F));
  return 3;
}

// What a byte of text shows as on a terminal.
char16_t TerminalGlyph(unsigned char c) {
  if (c < 0x20) return kControlGlyphs[c];
  if (c == 0x7F) return kDeleteGlyph;
  if (c >= 0x80) return kHighHalf[c - 0x80];
  return c;
}

// Signals meant for the main thread that another thread caught go on to it.
bool OnMainThread(int signal) {
  if (::gettid() == mainThread) return true;
  ::tgkill(::getpid(), mainThread, signal);
  return false;
}

// Writes bytes to the screen; stops early when a signal interrupts it and
// stopOnSignal says so. Returns how many were written. Screen writes are not
// checked: a screen that went away must not stop a run.
std::size_t WriteOut(const char* bytes, std::size_t length, bool stopOnSignal) {
  std::size_t done = 0;
  while (done < length) {
    ssize_t w = ::write(STDOUT_FILENO, bytes + done, length - done);
    if (w > 0) {
      done += static_cast<std::size_t>(w);
      continue;
    }
    if (w < 0 && errno == EINTR && !stopOnSignal) continue;
    if (w < 0 && errno == EINTR) return done;
    return length;  // gone: what is left is dropped
  }
  return done;
}

void Append(const char* bytes, std::size_t length);

void AppendRepeated(char c, std::size_t count) {
  char run[64];
  std::memset(run, c, sizeof run);
  while (count > 0) {
    std::size_t n = count < sizeof run ? count : sizeof run;
    Append(run, n);
    count -= n;
  }
}

std::size_t ScreenColumns() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

// Draws the progress line again over its last drawing: backspaces to where
// it starts, then the count and a bar that fill up to the screen's width and
// start again, never into the last column, so nothing wraps. Uses nothing
// that a signal handler may not.
void DrawProgress() {
  if (!progress.active || !progress.dirty) return;
  progress.dirty = false;
  const std::size_t columns = ScreenColumns();
  const std::size_t start = progress.startColumn % columns;
  std::size_t room = columns > start + 1 ? columns - 1 - start : 0;
  char digits[24];
  std::size_t n = 0;
  for (std::uint64_t v = progress.count; n == 0 || v > 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  const std::size_t field = n > kProgressCountField ? n : kProgressCountField;
  if (room < field) return;  // no room even for the count
  std::size_t barRoom = room > field + 1 ? room - field - 1 : 0;
  if (barRoom > kProgressWidestBar) barRoom = kProgressWidestBar;
  const std::size_t bar = barRoom == 0 ? 0 : static_cast<std::size_t>((progress.count - 1) % barRoom) + 1;
  AppendRepeated('\b', progress.drawn);
  AppendRepeated(' ', field - n);
  while (n > 0) Append(&digits[--n], 1);
  std::size_t width = field;
  if (bar > 0) {
    Append(" ", 1);
    for (std::size_t i = 0; i < bar; ++i) Append(progress.mark, progress.markLength);
    width += 1 + bar;
  }
  if (width < progress.drawn) {
    AppendRepeated(' ', progress.drawn - width);
    AppendRepeated('\b', progress.drawn - width);
  }
  progress.drawn = width;
}

void ArmTimer() {
  if (timerArmed) return;
  timerArmed = 1;
  itimerval once{};
  once.it_value.tv_usec = kFlushDelayUs;
  if (::setitimer(ITIMER_REAL, &once, nullptr) != 0) timerArmed = 0;
}

// Writes what is gathered (the progress line drawn first). Its caller holds
// the screen (screenBusy). On a signal it stops, keeping what is left, when
// stopOnSignal; the caller then looks at the flags.
void WriteGathered(bool stopOnSignal) {
  if (progress.active && progress.dirty) {
    if (screenLength + kProgressReserve > kScreenCapacity) {
      std::size_t done = WriteOut(screenBytes, screenLength, false);
      std::memmove(screenBytes, screenBytes + done, screenLength - done);
      screenLength -= done;
    }
    DrawProgress();
  }
  std::size_t done = WriteOut(screenBytes, screenLength, stopOnSignal);
  std::memmove(screenBytes, screenBytes + done, screenLength - done);
  screenLength -= done;
  flushDue = 0;
}

void Append(const char* bytes, std::size_t length) {
  if (screenLength + length > kScreenCapacity) {
    WriteGathered(false);
    if (length > kScreenCapacity) {
      WriteOut(bytes, length, false);
      return;
    }
  }
  std::memcpy(screenBytes + screenLength, bytes, length);
  screenLength += length;
}

// Code page 865 from 0x80 on, as plain ASCII can show it.
constexpr char kAsciiHighHalf[] =
    "CueaaaaceeeiiiAA"  // 80
    "EaAooouuyOUoLOPf"  // 90
    "aiounNao?--%%!<*"  // A0
    "###|++++++|+++++"  // B0
    "++++-++++++++=++"  // C0
    "+++++++++++#####"  // D0
    "aBGpSsmtFTOd8fen"  // E0
    "=+><()/~o..vn2# ";  // F0
static_assert(sizeof kAsciiHighHalf == 129);

// The bytes a terminal is given for one byte of text: the glyph in UTF-8, or
// in the locale's character set, else its ASCII stand-in. At most 8 bytes.
std::size_t TerminalBytes(unsigned char c, char* out) {
  const char16_t glyph = TerminalGlyph(c);
  if (utf8Terminal || (glyph >= 0x20 && glyph < 0x7F)) return EncodeUtf8(glyph, out);
  if (terminalConvert != reinterpret_cast<iconv_t>(-1)) {
    char encoded[3];
    char* in = encoded;
    std::size_t inLeft = EncodeUtf8(glyph, encoded);
    char* to = out;
    std::size_t toLeft = 8;
    if (::iconv(terminalConvert, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1) && inLeft == 0)
      return 8 - toLeft;
    ::iconv(terminalConvert, nullptr, nullptr, nullptr, nullptr);
  }
  out[0] = c >= 0x80 ? kAsciiHighHalf[c - 0x80] : (glyph == 0x20 ? ' ' : '?');
  return 1;
}

// Text on a terminal: UTF-8, control bytes as their glyphs, one column each.
void AppendTerminalText(std::string_view codePageBytes) {
  char encoded[8 * 256];
  std::size_t used = 0;
  for (unsigned char c : codePageBytes) {
    used += TerminalBytes(c, encoded + used);
    if (used + 8 > sizeof encoded) {
      Append(encoded, used);
      used = 0;
    }
  }
  Append(encoded, used);
  column += codePageBytes.size();
}

void AppendText(std::string_view codePageBytes) {
  if (terminalScreen) AppendTerminalText(codePageBytes);
  else Append(codePageBytes.data(), codePageBytes.size());
}

// The status line goes, and the cursor is back at its line's start.
void EraseStatus() {
  if (statusDrawn == 0) return;
  Append("\r", 1);
  AppendRepeated(' ', statusDrawn);
  Append("\r", 1);
  statusDrawn = 0;
}

// The progress line stays as last drawn, the status line goes; what follows
// comes after them.
void EndProgress() {
  EraseStatus();
  if (!progress.active) return;
  if (progress.dirty) {
    if (screenLength + kProgressReserve > kScreenCapacity) WriteGathered(false);
    DrawProgress();
  }
  column = progress.startColumn + progress.drawn;
  progress = ProgressLine{};
}

// The terminal as it was, from anywhere (a handler too).
void RestoreTerminalSettings() {
  if (terminalRaw) {
    ::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    terminalRaw = 0;
  }
}

void ResetColour() {
  if (!colours) return;
  static const char reset[] = "\x1b[0m";
  WriteOut(reset, sizeof reset - 1, true);
}

// The screen written for the last time: the progress line drawn, the line
// ended on a terminal when asked, the colour reset. Nothing else touches
// the screen afterwards.
void FinishScreen(bool endLine) {
  screenBusy = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  EndProgress();
  if (endLine && terminalScreen && column != 0) {
    Append("\n", 1);
    column = 0;
  }
  // A second signal gives up on a screen that does not take the bytes.
  WriteGathered(true);
  ResetColour();
}

[[noreturn]] void EndBySignal(int signal) {
  WriteHeldLines();
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

// A break or an end signal that came: the program ends here, between two of
// its operations, so what open files buffer is whole and can be written.
void CheckBreak() {
  if (!breakPressed && !endSignal) return;
  FinishScreen(true);
  SalvageOpenFiles();
  RestoreTerminalSettings();
  if (endSignal) EndBySignal(endSignal);
  WriteHeldLines();
  ::_exit(255);
}

// The calls that change the screen hold it from Enter to Leave.
void Enter() {
  CheckBreak();
  screenBusy = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void Flush() {
  screenBusy = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  for (;;) {
    WriteGathered(true);
    if (screenLength == 0) break;
    // A signal stopped it: maybe the end of the program.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    screenBusy = 0;
    CheckBreak();
    screenBusy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
  screenBusy = 0;
}

void Leave() {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  screenBusy = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (flushDue || screenLength > kPage) Flush();
  else if (screenLength > 0 || progress.dirty) ArmTimer();
}

void OnBreak(int signal) {
  if (!OnMainThread(signal)) return;
  breakPressed = 1;
}

// SIGTERM, SIGQUIT: the first ends the program at its next console call, as
// a break does, so no file is left half written; a second one ends it now,
// with no more harm to the files than a kill, and without waiting for a
// screen that takes no bytes (what is gathered is dropped).
void OnEndSignal(int signal) {
  if (!OnMainThread(signal)) return;
  if (outsideWait) {
    // Waiting in a system call, between two of the program's operations: as
    // at a console call, but from here, since the wait may never end. The
    // work behind is not waited for; it is stopped as a kill would stop it.
    outsideWait = 0;
    endSignal = signal;
    if (!screenBusy) FinishScreen(true);  // else the timer's write was cut off: the rest is dropped
    SalvageOpenFilesNow();
    RestoreTerminalSettings();
    EndBySignal(signal);
  }
  if (endSignal == 0 && !breakPressed) {
    endSignal = signal;
    return;
  }
  RestoreTerminalSettings();
  if (terminalScreen) {
    ResetColour();
    if (column != 0) WriteOut("\n", 1, true);
  }
  EndBySignal(signal);
}

void OnTimer(int signal) {
  if (!OnMainThread(signal)) return;
  const int savedErrno = errno;
  timerArmed = 0;
  if (screenBusy) {
    flushDue = 1;
  } else {
    screenBusy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    WriteGathered(true);
    std::atomic_signal_fence(std::memory_order_seq_cst);
    screenBusy = 0;
  }
  errno = savedErrno;
}

void InstallHandler(int signal, void (*handler)(int), int flags);

// Ctrl-Z: the terminal restored before the stop; a key read still waiting
// gets its settings back when the program goes on. What is gathered for the
// screen waits: a screen that takes no bytes must not keep the stop off.
void OnStop(int signal) {
  if (!OnMainThread(signal)) return;
  const int savedErrno = errno;
  const bool wasRaw = terminalRaw;
  RestoreTerminalSettings();
  if (colourLength > 0) ResetColour();

  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTSTP, &action, nullptr);
  ::raise(SIGTSTP);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);  // stops here until SIGCONT
  InstallHandler(SIGTSTP, OnStop, SA_RESTART);

  if (wasRaw && keyWaiting && ::tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal) == 0) terminalRaw = 1;
  if (colourLength > 0) WriteOut(colourSequence, colourLength, true);
  errno = savedErrno;
}

void InstallHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = flags;
  ::sigaction(signal, &action, nullptr);
}

// A signal that the program was started with ignored stays ignored.
void InstallUnlessIgnored(int signal, void (*handler)(int), int flags) {
  struct sigaction old {};
  if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
  InstallHandler(signal, handler, flags);
}

// After what the screen was given before them, on lines of their own.
void WriteHeld() {
  if (started) {
    screenBusy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EraseStatus();
    Flush();
  }
  WriteHeldLines();
}

}  // namespace

void Diagnostic(std::string_view line) {
  NoteLineSaid();
  if (holding && static_cast<std::size_t>(heldLength) + line.size() + 1 <= kHeldCapacity) {
    const std::size_t at = static_cast<std::size_t>(heldLength);
    std::memcpy(heldLines + at, line.data(), line.size());
    heldLines[at + line.size()] = '\n';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    heldLength = static_cast<sig_atomic_t>(at + line.size() + 1);
    return;
  }
  // Those held first, in their order.
  if (heldLength > 0) WriteHeld();
  // After what the screen was given before it, on a line of its own.
  if (started) {
    screenBusy = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    EraseStatus();
    Flush();
  }
  std::string text(line);
  text += '\n';
  ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
  (void)ignored;
}

void HoldDiagnostics() { holding = true; }

void ReleaseDiagnostics() {
  holding = false;
  if (heldLength > 0) WriteHeld();
}

namespace {

// The locale's character set, as the environment names it (the program
// itself keeps the C locale, so that its case rules stay DOS's).
std::string LocaleCodeset() {
  locale_t locale = ::newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(0));
  if (locale != static_cast<locale_t>(0)) {
    std::string codeset = ::nl_langinfo_l(CODESET, locale);
    ::freelocale(locale);
    return codeset;
  }
  // A locale named but not installed: its name still tells UTF-8.
  for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    std::string name(value);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name.find("utf-8") != std::string::npos || name.find("utf8") != std::string::npos ? "UTF-8" : "";
  }
  return "";
}

}  // namespace

std::string ForPeople(std::string_view codePageBytes) {
  static const std::string codeset = LocaleCodeset();
  std::string out;
  const bool utf8 = codeset == "UTF-8";
  iconv_t convert = utf8 ? reinterpret_cast<iconv_t>(-1) : ::iconv_open(codeset.c_str(), "UTF-8");
  for (unsigned char c : codePageBytes) {
    const char16_t glyph = TerminalGlyph(c);
    if (glyph >= 0x20 && glyph < 0x7F) {
      out.push_back(static_cast<char>(glyph));
      continue;
    }
    char encoded[3];
    const std::size_t n = EncodeUtf8(glyph, encoded);
    if (utf8) {
      out.append(encoded, n);
      continue;
    }
    char converted[16];
    char* in = encoded;
    std::size_t inLeft = n;
    char* to = converted;
    std::size_t toLeft = sizeof converted;
    if (convert != reinterpret_cast<iconv_t>(-1) &&
        ::iconv(convert, &in, &inLeft, &to, &toLeft) != static_cast<std::size_t>(-1) && inLeft == 0)
      out.append(converted, sizeof converted - toLeft);
    else
      out.push_back('?');
  }
  if (convert != reinterpret_cast<iconv_t>(-1)) ::iconv_close(convert);
  return out;
}

void AppendUtf8(std::string_view codePageBytes, std::string* out) {
  for (unsigned char c : codePageBytes) {
    char encoded[3];
    std::size_t n = EncodeUtf8(c < 0x80 ? c : kHighHalf[c - 0x80], encoded);
    out->append(encoded, n);
  }
}

bool AnsweredHelpOrVersion(int argc, char** argv, const char* program, const char* usage, const char* version,
                           int* exitCode) {
  if (argc != 2) return false;
  std::string text;
  if (std::strcmp(argv[1], "--help") == 0) text = usage;
  else if (std::strcmp(argv[1], "--version") == 0) text = std::string(version) + "\n";
  else return false;
  // A full disk or a closed standard output must not pass for an answer,
  // as with any other command-line tool.
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      Diagnostic(std::string(program) + ": " + argv[1] + ": cannot write to standard output: " +
                 std::strerror(n < 0 ? errno : EIO));
      *exitCode = 1;
      return true;
    }
    done += static_cast<std::size_t>(n);
  }
  *exitCode = 0;
  return true;
}

void ConsoleStart(bool useColours) {
  GuardStandardDescriptors();
  RaiseOpenFileLimit();
  mainThread = ::gettid();
  // No restart: a key read wakes up to see the break or the end. A job
  // started in the background by a script has SIGINT ignored: it stays so.
  InstallUnlessIgnored(SIGINT, OnBreak, 0);
  InstallUnlessIgnored(SIGTERM, OnEndSignal, 0);
  InstallUnlessIgnored(SIGQUIT, OnEndSignal, 0);
  InstallUnlessIgnored(SIGTSTP, OnStop, SA_RESTART);
  InstallHandler(SIGALRM, OnTimer, SA_RESTART);
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  // A file-size limit makes the write fail, and the run ends through its
  // fatal error instead of a core dump with the terminal left raw.
  ::signal(SIGXFSZ, SIG_IGN);
  terminalScreen = ::isatty(STDOUT_FILENO) == 1;
  if (terminalScreen) {
    const std::string codeset = LocaleCodeset();
    utf8Terminal = codeset == "UTF-8";
    if (!utf8Terminal && !codeset.empty() && codeset != "ANSI_X3.4-1968")
      terminalConvert = ::iconv_open(codeset.c_str(), "UTF-8");
  }
  const char* term = std::getenv("TERM");
  capableTerminal = terminalScreen && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
  const char* noColor = std::getenv("NO_COLOR");
  colours = useColours && capableTerminal && (noColor == nullptr || *noColor == '\0');
  keyboardIsTerminal = ::isatty(STDIN_FILENO) == 1;
  if (keyboardIsTerminal && ::tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
    terminalSaved = true;
    rawTerminal = savedTerminal;
    rawTerminal.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    rawTerminal.c_cc[VMIN] = 1;
    rawTerminal.c_cc[VTIME] = 0;
  }
  started = true;
}

bool ScreenIsTerminal() { return terminalScreen; }

void ClearScreen() {
  Enter();
  EndProgress();
  if (capableTerminal) {
    Append("\x1b[H\x1b[2J", 7);
    column = 0;
  }
  Leave();
}

void SetTextColor(int pcColor) {
  Enter();
  if (colours) {
    EndProgress();
    // PC and ANSI order the base colours differently (PC 1 is blue, 4 red).
    static const char kAnsi[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
    const char sequence[] = {'\x1b', '[', '0', ';', (pcColor & 8) ? '9' : '3', kAnsi[pcColor & 7], 'm'};
    std::memcpy(colourSequence, sequence, sizeof sequence);
    colourLength = sizeof sequence;
    Append(sequence, sizeof sequence);
  }
  Leave();
}

void WriteText(std::string_view codePageBytes) {
  Enter();
  EndProgress();
  AppendText(codePageBytes);
  Leave();
}

void WriteProgress(std::string_view codePageBytes) {
  Enter();
  if (!terminalScreen) {
    Append(codePageBytes.data(), codePageBytes.size());
  } else if (!codePageBytes.empty()) {
    if (!progress.active) {
      progress.active = true;
      progress.startColumn = column;
    }
    progress.count += codePageBytes.size();
    progress.markLength = TerminalBytes(static_cast<unsigned char>(codePageBytes.back()), progress.mark);
    progress.dirty = true;
  }
  Leave();
}

void ShowStatus(std::string_view codePageBytes) {
  Enter();
  if (terminalScreen) {
    EndProgress();
    if (column == 0 && !codePageBytes.empty()) {
      const std::size_t columns = ScreenColumns();
      const std::size_t shown = std::min(codePageBytes.size(), columns > 1 ? columns - 1 : 0);
      AppendTerminalText(codePageBytes.substr(0, shown));
      column = 0;
      statusDrawn = shown;
    }
  }
  Leave();
}

void WriteAfterBackspaces(int backspaces, std::string_view codePageBytes) {
  Enter();
  EndProgress();
  const std::size_t back = backspaces > 0 ? static_cast<std::size_t>(backspaces) : 0;
  AppendRepeated('\b', back);
  column = column > back ? column - back : 0;
  AppendText(codePageBytes);
  Leave();
}

void WriteLineEnd() {
  Enter();
  EndProgress();
  if (terminalScreen) Append("\n", 1);
  else Append("\r\n", 2);
  column = 0;
  Leave();
}

void WriteLine(std::string_view codePageBytes) {
  Enter();
  EndProgress();
  AppendText(codePageBytes);
  if (terminalScreen) Append("\n", 1);
  else Append("\r\n", 2);
  column = 0;
  Leave();
}

bool ReadKey(std::uint8_t* key) {
  Enter();
  EndProgress();
  Leave();
  Flush();
  // The signals that end or stop the program reach it only while it waits
  // in ppoll, so none can slip in between a look at the flags and the wait.
  sigset_t waitSignals, others;
  sigemptyset(&waitSignals);
  sigaddset(&waitSignals, SIGINT);
  sigaddset(&waitSignals, SIGTERM);
  sigaddset(&waitSignals, SIGQUIT);
  sigaddset(&waitSignals, SIGTSTP);
  ::sigprocmask(SIG_BLOCK, &waitSignals, &others);
  if (keyboardIsTerminal && terminalSaved && ::tcsetattr(STDIN_FILENO, TCSANOW, &rawTerminal) == 0)
    terminalRaw = 1;
  keyWaiting = 1;
  bool ok = false;
  for (;;) {
    if (breakPressed || endSignal) {
      keyWaiting = 0;
      ::sigprocmask(SIG_SETMASK, &others, nullptr);
      CheckBreak();
    }
    pollfd in{STDIN_FILENO, POLLIN, 0};
    int ready = ::ppoll(&in, 1, nullptr, &others);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (in.revents & POLLNVAL)) break;
    unsigned char c = 0;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n == 1) {
      *key = c;
      ok = true;
      break;
    }
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    break;
  }
  keyWaiting = 0;
  RestoreTerminalSettings();
  ::sigprocmask(SIG_SETMASK, &others, nullptr);
  CheckBreak();
  return ok;
}

void EnterOutsideWait() {
  outsideWait = 1;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  // One that came just before would find no wait to end.
  if (endSignal) {
    outsideWait = 0;
    CheckBreak();
  }
}

void LeaveOutsideWait(bool interrupted) {
  std::atomic_signal_fence(std::memory_order_seq_cst);
  outsideWait = 0;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  if (interrupted && breakPressed) CheckBreak();
}

void ExitProgram(int code) {
  if (started) FinishScreen(false);
  WriteHeldLines();
  SalvageOpenFiles();
  RestoreTerminalSettings();
  ::_exit(code);
}

void HonourBreak() { CheckBreak(); }

}  // namespace dos
