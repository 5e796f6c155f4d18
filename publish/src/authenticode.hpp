#pragma once
// Whether a Windows program carries an Authenticode signature, read off its
// PE headers only; the signature itself is Windows' to check.

#include <string_view>

namespace quenwold::publish {

// True when the bytes are a PE image whose certificate table (the security
// entry of its data directories) is not empty and lies inside the file. Not a
// PE image at all, or cut short before that entry: false.
bool has_authenticode_signature(std::string_view file);

// A Windows program (it starts as every one does, "MZ") without a signature:
// what verify warns of. A launcher built for another system is none.
bool is_unsigned_windows_program(std::string_view file);

}  // namespace quenwold::publish
