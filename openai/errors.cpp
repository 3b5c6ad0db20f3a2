/*
 * Turns a reply's status into the matching exception type, whose what() text is shortened while
 * its details keep the full message.
 */
#include "openai/errors.hpp"

namespace vendrask::openai {

namespace {

std::string status_what(const APIStatusError::Details& d) {
    constexpr std::size_t kMax = 1000;
    std::string msg = d.message;
    if (msg.size() > kMax) {
        // Backs up while the byte at the cut continues a UTF-8 character: one filling bytes 999 to
        // 1001 moves the cut to 999.
        std::size_t cut = kMax;
        while (cut > 0 && (static_cast<unsigned char>(msg[cut]) & 0xC0) == 0x80) --cut;   // whole code points
        msg = msg.substr(0, cut) + "…";
    }
    return "Error code: " + std::to_string(d.status_code) + " - " + msg;
}

}  // namespace

// The base is initialised before details_, so the text is built before the details are moved from.
APIStatusError::APIStatusError(Details details) : APIError(status_what(details)), details_(std::move(details)) {}

void throw_status_error(APIStatusError::Details details) {
    switch (details.status_code) {
        case 400: throw BadRequestError(std::move(details));
        case 401: throw AuthenticationError(std::move(details));
        case 403: throw PermissionDeniedError(std::move(details));
        case 404: throw NotFoundError(std::move(details));
        case 409: throw ConflictError(std::move(details));
        case 422: throw UnprocessableEntityError(std::move(details));
        case 429: throw RateLimitError(std::move(details));
        default: break;
    }
    if (details.status_code >= 500) throw InternalServerError(std::move(details));
    // Unlisted codes below 500, such as 418, get the base type.
    throw APIStatusError(std::move(details));
}

}  // namespace vendrask::openai
