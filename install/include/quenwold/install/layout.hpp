#pragma once
// Where everything the launcher owns lies on disk. Two independent places:
// the home folder (only the logs) and the install root (everything else).

#include <optional>
#include <string>
#include <string_view>

#include "quenwold/platform.hpp"

namespace quenwold {

using platform::Path;

// QUENWOLD_HOME (when set and not empty) joined with "logs"; otherwise the
// per-user local application data folder joined with the game's name
// ("Quenwold") and "logs".
// Nothing when neither can be had. Creates nothing, caches nothing.
std::optional<Path> log_dir(std::string_view game);

// The folder of the running executable exactly as reported, or "." when that
// cannot be found.
Path install_root();

// The folder of an executable path, or "." when the path has no parent.
Path folder_of(const Path& executable);

// The partial file of a target: its extension (if any) replaced by "part".
// "data.pak" -> "data.part", "README" -> "README.part",
// "a.tar.gz" -> "a.tar.part", ".cfg" -> ".cfg.part".
Path partial_path(const Path& target);
// The same rule on a file name alone, as UTF-8.
std::string partial_file_name(std::string_view name);

inline constexpr const char* state_file_name = "launcher.json";
inline constexpr const char* game_folder_name = "game";
inline constexpr const char* new_launcher_name = "launcher.new.exe";
inline constexpr const char* old_launcher_name = "launcher.old.exe";
// The launcher's own file name, kept while a swap in two moves is under way.
inline constexpr const char* swap_record_name = "launcher.swap";
// Locked by the update run that works on the install; never written.
inline constexpr const char* lock_file_name = "launcher.lock";

}  // namespace quenwold
