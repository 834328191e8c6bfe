#pragma once

#include <cstdint>

#include "mxm/mxmString.h"

// Sets out to the count bytes as text, two lowercase hexadecimal digits per
// byte, in byte order; the empty string for a count of 0 or null bytes.
void mxmHexString(mxmString& out, const std::uint8_t* bytes, unsigned int count);
