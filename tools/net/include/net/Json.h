#pragma once

// JSON string literals from untrusted bytes. The output is always valid
// UTF-8 and valid JSON: valid UTF-8 passes through unchanged, every byte that
// is not part of a valid UTF-8 sequence (a stray continuation byte, a
// truncated or overlong sequence, a surrogate, beyond U+10FFFF) is written as
// \u00XX, its Latin-1 reading, and control characters are escaped.

#include <string>
#include <string_view>

namespace net {

// Appends the literal, quotes included.
void appendJsonString(std::string& out, std::string_view text);
// The literal, quotes included.
std::string jsonString(std::string_view text);

// The length of the valid UTF-8 sequence at the start of `text`, 0 when it
// does not start with one (or is empty).
std::size_t utf8SequenceLength(std::string_view text);
bool isValidUtf8(std::string_view text);

} // namespace net
