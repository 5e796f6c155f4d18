/*
 * Makes quenwold_main's result the exit status; takes no arguments.
 */
#include "quenwold/entry.hpp"

int main() { return quenwold_main(); }
