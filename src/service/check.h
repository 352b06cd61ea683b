// The "check" command: one update pass, then the status table.
#pragma once

#include <string>

#include "base/error.h"
#include "service/updater.h"

namespace varlo::service {

// `text` padded with blanks on the right to `width` characters (counted as Unicode
// code points, so "contrôle" is 8 wide); longer texts are left whole.
std::string padRight(std::string_view text, std::size_t width);

// The status table: one line per row, "%-30s installé %-12s validé %-12s %s %s".
std::string statusTable(const Status& status);

// Runs one pass with no deadline ("apply" as given) and gives the table.
Result<std::string> runCheck(Updater& updater, bool apply);

}  // namespace varlo::service
