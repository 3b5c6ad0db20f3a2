// Scripted models, gates and a step-by-step driver for coroutine tests of code built on
// the agent runtime. Header-only: include it from test binaries that link vendrask::agents.
//
//     asio::io_context ctx;
//     auto gate = std::make_shared<testing::Gate>();
//     auto model = std::make_shared<testing::ScriptedModel>("risco");
//     model->then({.text = R"({"verdict": "approve"})", .gate = gate});
//     auto outcome = testing::spawn(ctx, some_coroutine());
//     ASSERT_TRUE(testing::run_until(ctx, [&] { return model->in_flight() == 1; }));
//     gate->open();
//     ASSERT_TRUE(testing::run_until(ctx, [&] { return outcome->done; }));
//
// Nothing here sleeps: a step waits on a Gate the test opens, or on a timer the test
// chose; run_until only bounds how long a test may wait for a condition that never comes.
#pragma once

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "agents/handoff.hpp"
#include "agents/model.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vendrask::testing {

// A gate coroutines wait on until the test opens it. A wait that is cancelled before
// the gate opens ends with operation_aborted and is counted in `aborted`.
class Gate {
public:
    boost::asio::awaitable<void> wait() {
        if (open_) co_return;
        auto executor = co_await boost::asio::this_coro::executor;
        auto timer = std::make_shared<boost::asio::steady_timer>(executor, boost::asio::steady_timer::time_point::max());
        timers_.push_back(timer);
        ++waiting_;
        boost::system::error_code ec;
        try {
            co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
        } catch (...) {
            --waiting_;
            ++aborted_;
            throw;
        }
        --waiting_;
        if (!open_) {
            ++aborted_;
            throw boost::system::system_error(boost::asio::error::operation_aborted);
        }
    }
    void open() {
        open_ = true;
        for (auto& timer : timers_) timer->cancel();
        timers_.clear();
    }
    bool is_open() const { return open_; }
    int waiting() const { return waiting_; }
    int aborted() const { return aborted_; }

private:
    bool open_ = false;
    int waiting_ = 0;
    int aborted_ = 0;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> timers_;
};

// Counts model calls in flight across several models (each model may share one).
struct FlightLog {
    int current = 0;
    int peak = 0;
    std::vector<std::string> started;    // model names, in the order their calls began
    std::vector<std::string> finished;   // in the order they ended (any way)
};

// One scripted reply. In order: wait for `gate` (when set), wait `delay` (a real timer),
// then throw `error` (when set), else reply with `tool_calls` (when any) or `text`.
struct Step {
    std::string text;
    std::shared_ptr<Gate> gate;
    std::chrono::milliseconds delay{0};
    std::exception_ptr error;
    std::vector<runtime::ToolCall> tool_calls;
};

// A model that answers from its script; the last step repeats when the script runs out.
class ScriptedModel : public runtime::Model {
public:
    explicit ScriptedModel(std::string name = "model", std::shared_ptr<FlightLog> flights = nullptr)
        : name_(std::move(name)), flights_(flights ? std::move(flights) : std::make_shared<FlightLog>()) {}

    ScriptedModel& then(Step step) {
        steps_.push_back(std::move(step));
        return *this;
    }

    boost::asio::awaitable<runtime::ModelResponse> get_response(runtime::ModelRequest request) override {
        requests.push_back(request);
        if (steps_.empty()) throw std::runtime_error("script of " + name_ + " is empty");
        Step step = steps_.front();
        if (steps_.size() > 1) steps_.pop_front();

        ++in_flight_;
        ++flights_->current;
        if (flights_->current > flights_->peak) flights_->peak = flights_->current;
        flights_->started.push_back(name_);
        struct Landing {
            ScriptedModel* self;
            ~Landing() {
                --self->in_flight_;
                --self->flights_->current;
                self->flights_->finished.push_back(self->name_);
            }
        } landing{this};

        if (step.gate) co_await step.gate->wait();
        if (step.delay.count() > 0) {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, step.delay);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        if (step.error) std::rethrow_exception(step.error);
        runtime::ModelResponse response;
        if (step.tool_calls.empty()) {
            response.content = step.text;
        } else {
            response.tool_calls = step.tool_calls;
        }
        response.usage = runtime::Usage{.requests = 1, .input_tokens = 10, .output_tokens = 5, .total_tokens = 15};
        co_return response;
    }

    const std::string& name() const { return name_; }
    int in_flight() const { return in_flight_; }
    std::size_t calls() const { return requests.size(); }
    const std::shared_ptr<FlightLog>& flights() const { return flights_; }

    std::vector<runtime::ModelRequest> requests;

private:
    std::string name_;
    std::shared_ptr<FlightLog> flights_;
    std::deque<Step> steps_;
    int in_flight_ = 0;
};

// The outcome of a spawned coroutine.
template <class T>
struct Outcome {
    bool done = false;
    std::optional<T> value;
    std::exception_ptr error;

    // The value; rethrows the error.
    T& get() {
        if (error) std::rethrow_exception(error);
        if (!value) throw std::logic_error("coroutine has not finished");
        return *value;
    }
};

// Starts `op` on `ctx`; `cancel` (optional) lets the test cancel it.
template <class T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& ctx, boost::asio::awaitable<T> op,
                                  boost::asio::cancellation_signal* cancel = nullptr) {
    auto outcome = std::make_shared<Outcome<T>>();
    auto handler = [outcome](std::exception_ptr error, T value) {
        outcome->done = true;
        if (error) {
            outcome->error = error;
        } else {
            outcome->value.emplace(std::move(value));
        }
    };
    if (cancel != nullptr) {
        boost::asio::co_spawn(ctx, std::move(op), boost::asio::bind_cancellation_slot(cancel->slot(), handler));
    } else {
        boost::asio::co_spawn(ctx, std::move(op), handler);
    }
    return outcome;
}

// Runs handlers of `ctx` one at a time until `done()` holds; false when it still does not
// after `limit` (a guard against a hung test, not a timing assumption).
inline bool run_until(boost::asio::io_context& ctx, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (ctx.stopped()) ctx.restart();
        ctx.run_one_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Runs every handler that is ready now, without waiting for timers or I/O.
inline void run_ready(boost::asio::io_context& ctx) {
    if (ctx.stopped()) ctx.restart();
    ctx.poll();
}

}  // namespace vendrask::testing
