#pragma once
// Refusal of content that holds an obvious secret: a private key or an API token, a payment
// card number, or a password line. Checked before anything is written. Nothing here keeps,
// returns or logs the value found; callers log at most the kind. Safe from any thread.

#include <optional>
#include <string>
#include <string_view>

namespace olmex::sensitive_content {

// The kinds of secret, in the order they are looked for.
inline constexpr std::string_view API_KEY = "api_key";
inline constexpr std::string_view PAYMENT_CARD = "payment_card";
inline constexpr std::string_view PASSWORD = "password";

// The first kind that `content` holds (API_KEY, PAYMENT_CARD or PASSWORD), or none; none for the
// empty text. Invalid UTF-8 is judged as U+FFFD, as the text will be shown. A text so tangled
// that the matcher gives up on it counts as holding the kind being looked for: a doubt refuses
// rather than stores.
std::optional<std::string_view> sensitive_kind(std::string_view content);

// The English-then-French refusal text for `kind`, which names what was found but never quotes
// it. Throws olmex::LookupError for a text that is not one of the kinds.
std::string refusal_message(std::string_view kind);

}  // namespace olmex::sensitive_content
