// The platform's own messages on standard error, never the programs' report.
#pragma once

#include <string>
#include <string_view>

namespace dos {

void Diagnostic(std::string_view line);
// Code page 865 text (a conference's name) in the character set of the
// user's locale, for a diagnostic: '?' for what that set can't show.
std::string ForPeople(std::string_view codePageBytes);

}  // namespace dos
