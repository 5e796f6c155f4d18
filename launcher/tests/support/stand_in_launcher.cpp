// A real program standing in for the new launcher that a test's update run
// starts: it leaves "ran" in new-launcher-ran beside its own file.
#include "quenwold/platform.hpp"

int main() {
    const auto self = quenwold::platform::executable_path();
    if (!self) return 1;
    return quenwold::platform::write_file(self->parent_path() / "new-launcher-ran", "ran\n") ? 0 : 1;
}
