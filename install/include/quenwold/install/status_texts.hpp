#pragma once
// The launcher's words for the outcomes of a check, shared with the
// publisher's verify, which says what a launcher would conclude.

#include <string>
#include <string_view>

namespace quenwold {

// "Can't reach the {game} server"
std::string unreachable_text(std::string_view game);
// "This update is not signed by {game}. Not installing it."
std::string unsigned_text(std::string_view game);
// Before the failure's message: "The update failed: {}".
inline constexpr std::string_view failed_prefix = "The update failed: ";

}  // namespace quenwold
