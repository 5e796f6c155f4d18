/*
 * Works out the log folder, the install folder and the name a partial file gets beside its target.
 */
#include "quenwold/install/layout.hpp"

namespace quenwold {

// A non-empty QUENWOLD_HOME wins, and the game's name is then not part of the path.
std::optional<Path> log_dir(std::string_view game) {
    if (auto home = platform::env("QUENWOLD_HOME"); home && !home->empty())
        return platform::path_from_utf8(*home) / "logs";
    if (auto data = platform::local_app_data()) return *data / platform::path_from_utf8(game) / "logs";
    return std::nullopt;
}

Path folder_of(const Path& executable) {
    Path parent = executable.parent_path();
    // A bare file name has an empty parent, which becomes the current folder.
    return parent.empty() ? Path(".") : parent;
}

Path install_root() {
    auto exe = platform::executable_path();
    return exe ? folder_of(*exe) : Path(".");
}

std::string partial_file_name(std::string_view name) {
    std::string stem(name);
    auto dot = stem.rfind('.');
    // Only the last extension goes: "a.tar.gz" gives "a.tar.part", while ".cfg" keeps its leading
    // dot and gives ".cfg.part".
    if (dot != std::string::npos && dot != 0 && stem != "..") stem.erase(dot);
    return stem + ".part";
}

// Through UTF-8, so that a name outside the system's code page survives on Windows.
Path partial_path(const Path& target) {
    return target.parent_path() /
           platform::path_from_utf8(partial_file_name(platform::display(target.filename())));
}

}  // namespace quenwold
