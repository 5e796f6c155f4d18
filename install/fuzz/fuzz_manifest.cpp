// Any bytes given to parse_manifest: no crash, no hang, no sanitizer report,
// and an accepted manifest is a plain value the path rule and the rule of
// names can be run over, whose expiry is written back as a time that reads
// the same. The rule of names takes the raw bytes too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quenwold/install/manifest.hpp"
#include "quenwold/install/utc_time.hpp"
#include "quenwold/install/verify.hpp"
#include "quenwold/install/windows_names.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto manifest = quenwold::parse_manifest(bytes);
    if (manifest) {
        for (const auto& file : manifest->game) (void)quenwold::is_safe_path(file.path);
        (void)quenwold::is_safe_path(manifest->launcher.path);
        (void)quenwold::release_name_refusal(*manifest);
        if (manifest->expires &&
            quenwold::parse_utc_time(quenwold::utc_time_text(*manifest->expires)) != manifest->expires)
            std::abort();
    } else if (manifest.error().find(" at line ") == std::string::npos) {
        std::abort();  // every reading error carries its position
    }
    (void)quenwold::decode_hex(bytes);
    (void)quenwold::windows_name_key(bytes);
    (void)quenwold::windows_name_reason(bytes);
    return 0;
}
