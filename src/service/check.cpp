/*
 * Runs one update pass and renders the updater's status as text, with padded columns.
 */
#include "service/check.h"

namespace varlo::service {

std::string padRight(std::string_view text, std::size_t width) {
  std::size_t points = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++points;  // not a continuation byte
  }
  std::string out(text);
  // The test also keeps the unsigned subtraction from wrapping. "validé" is 7 bytes but 6 code
  // points, so a width of 12 adds 6 blanks.
  if (points < width) out.append(width - points, ' ');
  return out;
}

std::string statusTable(const Status& status) {
  std::string out;
  for (const auto& row : status.Components) {
    out += padRight(row.Label, 30) + " installé " + padRight(row.Installed, 12) + " validé " +
           padRight(row.Approved, 12) + " " + row.State + " " + row.Error + "\n";
  }
  return out;
}

Result<std::string> runCheck(Updater& updater, bool apply) {
  if (auto r = updater.Check(Context(), apply); !r) return fail(r.error());
  return statusTable(updater.Status());
}

}  // namespace varlo::service
