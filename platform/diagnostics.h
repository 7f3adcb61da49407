// The platform's own messages on standard error, never the programs' report.
#pragma once

#include <string>
#include <string_view>

namespace dos {

void Diagnostic(std::string_view line);
// While the lines of what was done wait to be shown (for the work behind),
// diagnostics wait for them: where standard error meets the screen (a
// terminal, a mail of both) the cause of a failure then stands right above
// its fatal error, not among the lines shown after it. Held lines are
// written at the release, before a diagnostic that does not fit, and on
// every way out.
void HoldDiagnostics();
void ReleaseDiagnostics();
// Code page 865 text (a conference's name) in the character set of the
// user's locale, for a diagnostic: '?' for what that set can't show.
std::string ForPeople(std::string_view codePageBytes);

}  // namespace dos
