#pragma once

#include <string>
#include <variant>

namespace quenwold {

// The error of installing a release or replacing the launcher.
struct UpdateError {
    struct Message {
        std::string text;
        bool operator==(const Message&) const = default;
    };
    struct File {
        std::string path;  // the release file's path exactly as the manifest gives it
        std::string reason;
        bool operator==(const File&) const = default;
    };
    std::variant<Message, File> kind;
    bool operator==(const UpdateError&) const = default;
};

// The text the player sees: "{text}", or "{path}: {reason}".
std::string error_text(const UpdateError& error);

inline constexpr const char* hash_differs_reason = "it is not the file the release names (its hash differs)";

}  // namespace quenwold
