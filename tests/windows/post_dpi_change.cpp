// Tells the launcher's window that its monitor's DPI changed, as Windows does
// when a window moves onto a monitor of another scale; Wine has one DPI for
// every monitor, so it never does.
//     post_dpi_change.exe DPI
#include <windows.h>

#include <cstdlib>

#ifndef WM_DPICHANGED
#define WM_DPICHANGED 0x02E0
#endif

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const int dpi = std::atoi(argv[1]);
    if (dpi <= 0 || dpi > 0xFFFF) return 2;
    HWND window = FindWindowW(nullptr, L"Quenwold");
    if (!window) return 1;
    // No suggested rectangle: one in this process means nothing in the
    // launcher's, and GLFW reads it only on Windows 10 (the test runs Wine as 8.1).
    return PostMessageW(window, WM_DPICHANGED, MAKEWPARAM(dpi, dpi), 0) ? 0 : 1;
}
