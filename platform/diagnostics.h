// The platform's own messages on standard error, never the programs' report.
#pragma once

#include <string_view>

namespace dos {

void Diagnostic(std::string_view line);

}  // namespace dos
