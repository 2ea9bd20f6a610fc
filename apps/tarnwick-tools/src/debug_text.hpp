#pragma once

// The quoted debug form in which texts and paths appear in messages: double quotes around,
// a backslash before `"` and `\`, \t \r \n \0 for those four characters, \u{...} (lower-case
// hex code point) for every other control, non-printable or combining character, and \xNN
// (upper-case hex) for each byte that is not part of valid UTF-8. Everything else appears as
// it is, non-ASCII letters and emoji included.

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrand {

std::string debug_str(std::string_view text);
// A path is shown by its bytes; on this platform they are taken as UTF-8.
std::string debug_path(const std::filesystem::path& path);

}  // namespace kestrand
