// Content codings of replies: the client asks for gzip and deflate (ACCEPT_ENCODING) and
// decodes what a reply says it applied.
#pragma once

#include "openai/http.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace vendrask::openai {

// The Accept-Encoding value every request carries.
inline constexpr std::string_view ACCEPT_ENCODING = "gzip, deflate";

// Decodes `reply` in place when its Content-Encoding lists only codings read here
// (gzip, x-gzip, deflate, identity, applied in the order listed, at most three
// layers; repeated Content-Encoding lines are one list in arrival order, so "gzip" and
// "gzip" read as "gzip, gzip"); the list is undone last coding first, and the header is
// then dropped, since the body is no longer coded. A reply with a coding not read here is
// left as it is, its lines joined into one (its errors describe the body as coded). The
// decoded body may hold at most `max_bytes` (any value, SIZE_MAX included): a larger one
// (a small "bomb" that inflates far beyond the reply size limit) is refused while
// decoding, never held whole. `where` names the server in errors.
// Throws APIResponseValidationError (with the reply's status) for a body over the limit
// or one that is not valid data of its coding (the reply is then left unchanged); the
// text never holds body content.
void decode_content(HttpResponse& reply, std::size_t max_bytes, const std::string& where);

}  // namespace vendrask::openai
