#include <windows.h>

#include "quenwold/entry.hpp"

// The command line is not read.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return quenwold_main(); }
