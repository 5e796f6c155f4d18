#pragma once
// Packing a release into the folder an update server serves: the game
// files' chunks and chunk lists under chunks/<sha256>, the launcher (and with
// whole_files every game file) under files/<sha256>, then manifest.json.sig,
// then manifest.json.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chunk_packer.hpp"
#include "quenwold/expected.hpp"
#include "quenwold/install/manifest.hpp"
#include "quenwold/platform.hpp"
#include "zstd_codec.hpp"

namespace quenwold::publish {

// The product a release is for unless pack is told another; the launcher's
// QUENWOLD_PRODUCT has the same default.
inline constexpr const char* default_product = "quenwold";

// Whether a text may name a product: 1 to 64 letters, digits, '.', '_' and '-'.
bool is_product_name(std::string_view name);

struct PackRequest {
    platform::Path key_file;
    std::string version;
    std::string build;
    std::optional<platform::Path> notes_file;
    platform::Path launcher_file;
    std::optional<platform::Path> game_dir;
    platform::Path out_dir;
    // None: one more than the serial of the manifest already in out_dir.
    std::optional<std::uint64_t> serial;
    bool allow_lower_serial = false;
    std::optional<std::int64_t> expires;  // seconds since 1970 UTC
    // Packs a game folder without quenwold.exe at its top, for a studio that
    // ships the executable in a later release.
    bool no_game_executable = false;
    // Launchers built for another product refuse the release; its platform
    // comes from the launcher file.
    std::string product = default_product;
    // Packs what a link to a file outside the game folder points to, instead of refusing it.
    bool follow_links = false;
    // Stores every game file whole as well, for launchers that cannot put
    // files together from chunks.
    bool whole_files = false;
    int level = default_zstd_level;  // of the chunks' compression
    // The channel it is published on: its pair then goes to
    // OUTDIR/{platform}/{channel}/, the objects to OUTDIR as always. None:
    // OUTDIR itself, and the manifest names no channel.
    std::optional<std::string> channel;
    std::optional<std::uint32_t> rollout;  // percent of installs; none: all
};

struct PackReport {
    Manifest manifest;
    std::size_t objects_written = 0;  // in files/: new ones and ones whose content was wrong
    std::uint64_t bytes_written = 0;  // of those
    ChunkTally chunks;                // in chunks/
    std::string manifest_size;        // its size beside the largest a launcher reads
};

// Everything is checked before the output folder is touched; then the game
// files are read once each, hashed and cut into chunks that go in as they are
// compressed; the manifest is signed, whole objects are copied in and hashed
// again on the way, and the objects are put on the disk together before the
// manifest names them. On
// failure the folder is as it was: the objects this run added are removed
// again and an earlier manifest and signature stay in force. What a killed
// run leaves half-written is removed by the next.
Expected<PackReport, std::string> pack_release(const PackRequest& request);

// Writes manifest.json.sig, then manifest.json, each by write-then-rename; when
// the manifest cannot be moved into place, the earlier signature is put back.
Expected<void, std::string> write_release_files(const platform::Path& out_dir, const std::string& json,
                                                const std::string& signature);
// The same for any two names.
Expected<void, std::string> write_pair_files(const platform::Path& manifest,
                                             const platform::Path& signature_file, const std::string& json,
                                             const std::string& signature);

// The game's names this build was configured with (QUENWOLD_GAME_NAME and
// QUENWOLD_GAME_EXECUTABLE), as its launcher has them.
inline constexpr const char* game_name = QUENWOLD_GAME_NAME;
inline constexpr const char* game_executable_name = QUENWOLD_GAME_EXECUTABLE;

// Whether a release's game paths hold the file the launcher starts, and the
// first path that names it in another case, for messages.
struct GameExecutableLookup {
    bool found = false;
    std::string other_case;  // "Quenwold.exe", or empty
};
GameExecutableLookup find_game_executable(const std::vector<std::string>& paths);

// A name that every launcher would install but a player's system could not
// hold, or a game could not open there, with why: "{name}" cannot be ...
std::string name_refused(std::string_view name, std::string_view reason);

// Why the launcher's path rule refuses a path, for messages; empty when it passes.
std::string path_rule_reason(std::string_view path);

}  // namespace quenwold::publish
