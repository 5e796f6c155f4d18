#pragma once
// The program's own entry. The platform's entry point calls it and ends the
// process with its status.

#include <string>
#include <vector>

// A windowed program: main() on POSIX, wWinMain() on Windows, where the
// launcher is a GUI-subsystem program that never opens a console.
int quenwold_main();

// A command line program (quenwold::console_entry): main() on POSIX, wmain()
// on Windows, which reads the arguments as UTF-16 so that names outside the
// ANSI code page survive. args are the arguments after the program's name, as
// UTF-8 (on POSIX the bytes as given).
int quenwold_console_main(std::vector<std::string> args);
