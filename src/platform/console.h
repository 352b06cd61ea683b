// The program's console: its texts are UTF-8 (French, with accents).
#pragma once

namespace varlo::platform {

// Makes the console show the program's UTF-8 output as it is. On Windows a console
// decodes output with its own code page (850 or 1252 in a French system), so it is
// switched to UTF-8 for this process's window; output to a pipe or a file is
// unchanged. Nothing to do on Linux, whose terminals take UTF-8.
void useUtf8Console();

}  // namespace varlo::platform
