// Errors raised by the model clients.
//
//   core::Error
//   └── APIError                       any failure of a model API call
//       ├── APIConnectionError         no usable reply: DNS, connect, TLS, reset, dropped reply
//       │   └── APITimeoutError        connect or total time-out of an attempt
//       ├── APIResponseValidationError a 2xx reply whose body is not the expected JSON, or
//       │                              a reply larger than ClientOptions::max_response_bytes
//       └── APIStatusError             a non-2xx reply, or a 2xx reply holding only an error
//                                      object (status_code, body, provider message)
//           ├── BadRequestError 400, AuthenticationError 401, PermissionDeniedError 403,
//           ├── NotFoundError 404, ConflictError 409, UnprocessableEntityError 422,
//           └── RateLimitError 429, InternalServerError >= 500
//
// No message ever holds the API key: texts taken from a reply are scrubbed of it before
// they are stored.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vendrask::openai {

class APIError : public core::Error {
public:
    explicit APIError(std::string message, std::exception_ptr cause = nullptr)
        : core::Error(std::move(message), std::move(cause)) {}
    std::string type_name() const override { return "APIError"; }
};

class APIConnectionError : public APIError {
public:
    explicit APIConnectionError(std::string message = "Connection error.", std::exception_ptr cause = nullptr)
        : APIError(std::move(message), std::move(cause)) {}
    std::string type_name() const override { return "APIConnectionError"; }
};

class APITimeoutError : public APIConnectionError {
public:
    explicit APITimeoutError(std::string message = "Request timed out.", std::exception_ptr cause = nullptr)
        : APIConnectionError(std::move(message), std::move(cause)) {}
    std::string type_name() const override { return "APITimeoutError"; }
};

class APIResponseValidationError : public APIError {
public:
    APIResponseValidationError(std::string message, int status_code)
        : APIError(std::move(message)), status_code_(status_code) {}
    std::string type_name() const override { return "APIResponseValidationError"; }
    int status_code() const noexcept { return status_code_; }

private:
    int status_code_;
};

// A reply with a status outside 2xx, after the retries allowed for it were spent; or a
// 2xx reply holding an error object and no choices, whose status_code is then the
// HTTP error status named by error.code (else the reply's own status).
// what() is "Error code: <status> - <message>".
class APIStatusError : public APIError {
public:
    struct Details {
        int status_code = 0;
        // The provider's message: error.message of a JSON error body, else a short
        // description of the body ("non-JSON response body (text/html): <snippet>").
        std::string message;
        core::Json body;                   // parsed JSON body, null when it was not JSON
        std::string body_text;             // the body as received (bounded by max_response_bytes)
        std::optional<std::string> code;   // error.code when given
        std::optional<std::string> type;   // error.type when given
        std::optional<std::string> request_id;   // x-request-id reply header when given
        std::vector<std::pair<std::string, std::string>> headers;  // reply headers, names lower-case
    };

    explicit APIStatusError(Details details);
    std::string type_name() const override { return "APIStatusError"; }

    int status_code() const noexcept { return details_.status_code; }
    const std::string& message() const noexcept { return details_.message; }
    const core::Json& body() const noexcept { return details_.body; }
    const std::string& body_text() const noexcept { return details_.body_text; }
    const std::optional<std::string>& code() const noexcept { return details_.code; }
    const std::optional<std::string>& type() const noexcept { return details_.type; }
    const std::optional<std::string>& request_id() const noexcept { return details_.request_id; }
    const std::vector<std::pair<std::string, std::string>>& headers() const noexcept { return details_.headers; }

private:
    Details details_;
};

#define VENDRASK_OPENAI_STATUS_ERROR(Name)                                           \
    class Name : public APIStatusError {                                             \
    public:                                                                          \
        explicit Name(Details details) : APIStatusError(std::move(details)) {}       \
        std::string type_name() const override { return #Name; }                     \
    };

VENDRASK_OPENAI_STATUS_ERROR(BadRequestError)
VENDRASK_OPENAI_STATUS_ERROR(AuthenticationError)
VENDRASK_OPENAI_STATUS_ERROR(PermissionDeniedError)
VENDRASK_OPENAI_STATUS_ERROR(NotFoundError)
VENDRASK_OPENAI_STATUS_ERROR(ConflictError)
VENDRASK_OPENAI_STATUS_ERROR(UnprocessableEntityError)
VENDRASK_OPENAI_STATUS_ERROR(RateLimitError)
VENDRASK_OPENAI_STATUS_ERROR(InternalServerError)

#undef VENDRASK_OPENAI_STATUS_ERROR

// Throws the APIStatusError subclass matching details.status_code.
[[noreturn]] void throw_status_error(APIStatusError::Details details);

}  // namespace vendrask::openai
