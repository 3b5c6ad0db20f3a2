/*
 * Turns an exception_ptr into text by rethrowing it and letting the catch clauses tell what it
 * holds. describe_exception joins type name and message, and format_exception repeats that along
 * the chain of causes, adding the raise site where there is one. Rethrowing a null pointer is
 * undefined, so null is answered first; the two static helpers leave that check to
 * format_exception.
 */
#include "core/errors.hpp"

#include <new>
#include <system_error>
#include <typeinfo>
#include <vector>

namespace vendrask::core {

std::string exception_type_name(const std::exception_ptr& ep) {
    if (!ep) return "NoneType";
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        // Error has to be caught before std::exception, which it derives from through
        // std::runtime_error; otherwise a ValueError would be named "Exception".
        return e.type_name();
    } catch (const std::bad_alloc&) {
        return "MemoryError";
    } catch (const std::invalid_argument&) {
        return "ValueError";
    } catch (const std::out_of_range&) {
        return "IndexError";
    } catch (const std::system_error&) {
        return "OSError";
    } catch (const std::exception&) {
        return "Exception";
    } catch (...) {
        return "BaseException";
    }
}

std::string exception_message(const std::exception_ptr& ep) {
    if (!ep) return {};
    try {
        std::rethrow_exception(ep);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return {};
    }
}

std::string describe_exception(const std::exception_ptr& ep) {
    std::string name = exception_type_name(ep);
    std::string msg = exception_message(ep);
    if (msg.empty()) return name;
    return name + ": " + msg;
}

// "Traceback ..." lines naming where a core::Error was made; empty for other exceptions.
static std::string raise_site(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        const std::source_location& w = e.where();
        std::string file = w.file_name();
        if (file.empty()) return {};
        std::string out = "Traceback (most recent call last):\n  File \"" + file + "\", line " +
                          std::to_string(w.line());
        // The function name can be empty, and then the ", in " part is dropped.
        if (*w.function_name() != '\0') out += std::string(", in ") + w.function_name();
        return out + "\n";
    } catch (...) {
        return {};
    }
}

static std::exception_ptr cause_of(const std::exception_ptr& ep) {
    try {
        std::rethrow_exception(ep);
    } catch (const Error& e) {
        // Returned by value, so the cause stays alive after the handler ends.
        return e.cause();
    } catch (...) {
        return nullptr;
    }
}

std::string format_exception(const std::exception_ptr& ep) {
    if (!ep) return "NoneType: None";
    std::vector<std::exception_ptr> chain;
    // The cap of 64 ends the walk even if causes form a loop. In a longer chain the innermost
    // causes are the ones left out, since the walk starts at the outermost.
    for (auto cur = ep; cur && chain.size() < 64; cur = cause_of(cur)) chain.push_back(cur);
    std::string out;
    // Read backwards to put the innermost cause first: a ValueError caused by a FileNotFoundError
    // is stored in that order and printed with the FileNotFoundError on top.
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!out.empty()) {
            out += "\n\nThe above exception was the direct cause of the following exception:\n\n";
        }
        out += raise_site(*it);
        out += describe_exception(*it);
    }
    return out;
}

}  // namespace vendrask::core
