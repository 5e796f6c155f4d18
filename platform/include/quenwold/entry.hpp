#pragma once
// The program's own entry. The platform's entry point calls it and ends the
// process with its status: main() on POSIX, wWinMain() on Windows, where the
// launcher is a GUI-subsystem program that never opens a console.

int quenwold_main();
