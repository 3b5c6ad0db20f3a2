// The run context handed to instructions functions, tools and guardrails, and the
// token usage of a run.
#pragma once

#include <any>
#include <cstdint>
#include <limits>
#include <memory>

namespace vendrask::runtime {

// Token usage summed over model calls.
//
// The counts come from the provider's replies, so they are never trusted to stay in
// range: add() saturates at the int64 limits instead of overflowing (a count that
// reached INT64_MAX stays there).
struct Usage {
    std::int64_t requests = 0;       // number of model calls
    std::int64_t input_tokens = 0;
    std::int64_t output_tokens = 0;
    std::int64_t total_tokens = 0;

    void add(const Usage& other) {
        requests = saturating_add(requests, other.requests);
        input_tokens = saturating_add(input_tokens, other.input_tokens);
        output_tokens = saturating_add(output_tokens, other.output_tokens);
        total_tokens = saturating_add(total_tokens, other.total_tokens);
    }
    // a + b, clamped to [INT64_MIN, INT64_MAX].
    static std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
        std::int64_t sum = 0;
        if (!__builtin_add_overflow(a, b, &sum)) return sum;
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    friend bool operator==(const Usage&, const Usage&) = default;
};

struct RunConfig;

// What every callback of a run receives: the caller's context object, type-erased,
// the usage of the run so far, and the run's configuration (null when the run was
// given none). A callback that calls a model itself (a guardrail's checker run) passes
// run_config on, so the run's model and provider override reaches that call too.
//
// The context is whatever the caller passed as RunOptions::context. To let tools
// change the caller's object, pass a pointer or a shared_ptr; context_as<T>() sees
// through both:
//     ContextNote note{...};
//     RunOptions options{.context = &note};
//     co_await Runner::run(agent, "oi", std::move(options));
//     ... inside a tool:  if (auto* n = ctx.context_as<ContextNote>()) n->...;
struct RunContextWrapper {
    std::any context;
    Usage usage;
    std::shared_ptr<const RunConfig> run_config;

    // The context as T when it holds a T, a T*, or a std::shared_ptr<T>; nullptr
    // otherwise (also when no context was given).
    template <class T>
    T* context_as() {
        if (auto* value = std::any_cast<T>(&context)) return value;
        if (auto* ptr = std::any_cast<T*>(&context)) return *ptr;
        if (auto* sp = std::any_cast<std::shared_ptr<T>>(&context)) return sp->get();
        return nullptr;
    }
    template <class T>
    const T* context_as() const {
        if (auto* value = std::any_cast<T>(&context)) return value;
        if (auto* ptr = std::any_cast<T*>(&context)) return *ptr;
        if (auto* ptr = std::any_cast<const T*>(&context)) return *ptr;
        if (auto* sp = std::any_cast<std::shared_ptr<T>>(&context)) return sp->get();
        if (auto* sp = std::any_cast<std::shared_ptr<const T>>(&context)) return sp->get();
        return nullptr;
    }
};

}  // namespace vendrask::runtime
