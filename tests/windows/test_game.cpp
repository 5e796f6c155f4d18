// The game the end-to-end test installs and plays: it notes in its working
// folder, the release folder, that it ran.
#include <cstdio>

int main() {
    std::FILE* out = std::fopen("ran.txt", "wb");
    if (!out) return 1;
    std::fputs("ran\n", out);
    return std::fclose(out) == 0 ? 0 : 1;
}
