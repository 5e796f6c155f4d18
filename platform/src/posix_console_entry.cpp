/*
 * Passes the arguments after the program name to quenwold_console_main.
 */
#include "quenwold/entry.hpp"

int main(int argc, char** argv) {
    // With argc 0, skipping one would start past the end.
    return quenwold_console_main(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
