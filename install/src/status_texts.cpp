/*
 * Builds two messages for the player, on an unreachable server and an unsigned update, around the
 * game's name.
 */
#include "quenwold/install/status_texts.hpp"

namespace quenwold {

std::string unreachable_text(std::string_view game) {
    return "Can't reach the " + std::string(game) + " server";
}

std::string unsigned_text(std::string_view game) {
    return "This update is not signed by " + std::string(game) + ". Not installing it.";
}

}  // namespace quenwold
