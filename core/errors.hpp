// Error kinds of the whole system.
//
// Every error the library throws derives from core::Error. The kinds mirror the
// Python-style classes that messages and logs name (`type_name()`), so a log line
// or a user-facing text reads "ValueError: ..." just like the rest of the system
// expects. A cause can be chained (`raise X from Y`) and is kept as an exception_ptr.
// Each error records where it was constructed (the raise site when thrown in place),
// which exception reports print.
#pragma once

#include <exception>
#include <source_location>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vendrask::core {

class Error : public std::runtime_error {
public:
    explicit Error(std::string message, std::exception_ptr cause = nullptr,
                   std::source_location where = std::source_location::current())
        : std::runtime_error(std::move(message)), cause_(std::move(cause)), where_(where) {}

    // Python-style class name used in reports ("ValueError", "TimeoutError", ...).
    virtual std::string type_name() const { return "Exception"; }

    const std::exception_ptr& cause() const noexcept { return cause_; }
    void set_cause(std::exception_ptr cause) noexcept { cause_ = std::move(cause); }

    // Where the error was constructed: file, line and function.
    const std::source_location& where() const noexcept { return where_; }

private:
    std::exception_ptr cause_;
    std::source_location where_;
};

#define VENDRASK_DEFINE_ERROR(Name, Base, PyName)                                     \
    class Name : public Base {                                                        \
    public:                                                                           \
        explicit Name(std::string message, std::exception_ptr cause = nullptr,        \
                      std::source_location where = std::source_location::current())   \
            : Base(std::move(message), std::move(cause), where) {}                    \
        std::string type_name() const override { return PyName; }                    \
    };

VENDRASK_DEFINE_ERROR(ValueError, Error, "ValueError")
VENDRASK_DEFINE_ERROR(TypeError, Error, "TypeError")
VENDRASK_DEFINE_ERROR(RuntimeError, Error, "RuntimeError")
VENDRASK_DEFINE_ERROR(LookupError, Error, "LookupError")
VENDRASK_DEFINE_ERROR(KeyError, LookupError, "KeyError")
VENDRASK_DEFINE_ERROR(OSError, Error, "OSError")
VENDRASK_DEFINE_ERROR(FileNotFoundError, OSError, "FileNotFoundError")
VENDRASK_DEFINE_ERROR(ImportError, Error, "ImportError")
VENDRASK_DEFINE_ERROR(TimeoutError, OSError, "TimeoutError")
VENDRASK_DEFINE_ERROR(NotImplementedError, RuntimeError, "NotImplementedError")

// Python-style class name of any exception: the kind for core::Error, a readable
// name for standard exceptions ("MemoryError", "Exception" otherwise).
std::string exception_type_name(const std::exception_ptr& ep);

// "<TypeName>: <message>" for the exception (just the type name when the message is empty).
std::string describe_exception(const std::exception_ptr& ep);

// Message of the exception (what()), empty for non-std exceptions.
std::string exception_message(const std::exception_ptr& ep);

// A multi-line report of the exception and its chain of causes, without a trailing
// line break: the innermost cause first, each followed by the line
// "The above exception was the direct cause of the following exception:".
// Each core::Error is reported as
//   Traceback (most recent call last):
//     File "<file>", line <n>, in <function>
//   <TypeName>: <message>
// other exceptions as "<TypeName>: <message>" alone (their origin is unknown).
std::string format_exception(const std::exception_ptr& ep);

}  // namespace vendrask::core
