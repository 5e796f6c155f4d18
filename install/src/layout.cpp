#include "quenwold/install/layout.hpp"

namespace quenwold {

std::optional<Path> log_dir() {
    if (auto home = platform::env("QUENWOLD_HOME"); home && !home->empty())
        return platform::path_from_utf8(*home) / "logs";
    if (auto data = platform::local_app_data()) return *data / "Quenwold" / "logs";
    return std::nullopt;
}

Path folder_of(const Path& executable) {
    Path parent = executable.parent_path();
    return parent.empty() ? Path(".") : parent;
}

Path install_root() {
    auto exe = platform::executable_path();
    return exe ? folder_of(*exe) : Path(".");
}

Path partial_path(const Path& target) {
    std::string name = target.filename().string();
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot != 0 && name != "..") name.erase(dot);
    return target.parent_path() / (name + ".part");
}

}  // namespace quenwold
