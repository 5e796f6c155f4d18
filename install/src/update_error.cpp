/*
 * Turns an UpdateError into one line: path and reason for a file, otherwise its message unchanged.
 */
#include "quenwold/install/update_error.hpp"

namespace quenwold {

std::string error_text(const UpdateError& error) {
    if (const auto* file = std::get_if<UpdateError::File>(&error.kind))
        return file->path + ": " + file->reason;
    return std::get<UpdateError::Message>(error.kind).text;
}

}  // namespace quenwold
