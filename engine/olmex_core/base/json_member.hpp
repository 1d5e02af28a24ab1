#pragma once
// One member of a JSON object set straight in the object's text, for texts that json_text wrote:
// a read mark on a stored row changes one short value, and reading and writing the whole map for
// it costs far more than the change.

#include <optional>
#include <string>
#include <string_view>

namespace olmex {

// The text that json_text gives of the object that `object_text` reads as, with its member `key`
// set to the value whose json_text is `value_text`: in the member's place when the key is there,
// else last. Found without reading the values, and only for an `object_text` in the very form
// json_text writes (its spacing, escapes and number forms, valid UTF-8, no key twice in any object,
// no nesting json_text refuses); none for any other text, which the caller reads and writes whole.
std::optional<std::string> with_member_set(std::string_view object_text, std::string_view key,
                                           std::string_view value_text);

}  // namespace olmex
