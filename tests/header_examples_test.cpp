// The examples a host may copy (header comments, README.md, docs/, the setup guide) put
// no braced temporary and no capturing lambda inside a co_await expression: GCC 12
// destroys such a temporary twice. Each awaited call of an example is read from
// `co_await` to the end of its statement (across comment lines) and checked.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Found {
    std::string where;   // file:line
    std::string call;    // from co_await to the end of its argument list
};

// The lines of `path` that hold example code: comment text of a header (the `//` and the
// blank after it taken off), or the lines of ```cpp blocks and indented blocks of a
// Markdown file.
std::vector<std::string> example_lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    std::string line;
    const bool markdown = path.extension() == ".md";
    bool fenced = false;
    while (std::getline(in, line)) {
        if (markdown) {
            if (line.rfind("```", 0) == 0) {
                fenced = !fenced && line.rfind("```cpp", 0) == 0;
                out.emplace_back();
                continue;
            }
            out.push_back(fenced || line.rfind("    ", 0) == 0 ? line : "");
            continue;
        }
        const auto slash = line.find("//");
        out.push_back(slash == std::string::npos ? "" : line.substr(slash + 2));
    }
    return out;
}

// Where `line` has `co_await`, blanks, a callee (letters, digits, `_ : . > * -`) and the `(`
// of its argument list; npos when it has none.
std::size_t awaited_call_start(const std::string& line) {
    const auto callee_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("_:.>*-").find(c) != std::string_view::npos;
    };
    for (std::size_t at = line.find("co_await"); at != std::string::npos; at = line.find("co_await", at + 1)) {
        std::size_t p = at + 8;
        const std::size_t blanks = p;
        while (p < line.size() && std::isspace(static_cast<unsigned char>(line[p]))) ++p;
        if (p == blanks) continue;
        const std::size_t callee = p;
        while (p < line.size() && callee_char(line[p])) ++p;
        if (p > callee && p < line.size() && line[p] == '(') return at;
    }
    return std::string::npos;
}

// Every awaited call of the examples in `path`: from `co_await` (followed by a callee and
// its argument list, so prose that names the keyword is skipped) to the end of the
// statement, across lines.
std::vector<Found> awaited_calls(const fs::path& path, const fs::path& root) {
    const auto lines = example_lines(path);
    std::vector<Found> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::size_t start = awaited_call_start(lines[i]);
        if (start == std::string::npos) continue;
        std::string call = lines[i].substr(start);
        for (std::size_t j = i + 1; call.find(';') == std::string::npos && j < lines.size() && j < i + 8; ++j) {
            call += " " + lines[j];
        }
        call = call.substr(0, call.find(';'));
        found.push_back({fs::relative(path, root).string() + ":" + std::to_string(i + 1), call});
    }
    return found;
}

// Why `call` is not in the named form, or empty.
std::string fault(const std::string& call) {
    const auto open = call.find('(');
    if (open == std::string::npos) return {};
    const std::string args = call.substr(open);
    for (std::size_t k = args.find('['); k != std::string::npos; k = args.find('[', k + 1)) {
        // A lambda starts an argument: "([" or ", [".
        std::size_t p = k;
        while (p > 0 && args[p - 1] == ' ') --p;
        if (p > 0 && (args[p - 1] == '(' || args[p - 1] == ',')) return "a lambda";
    }
    if (args.find('{') != std::string::npos) return "a braced temporary";
    return {};
}

TEST(HeaderExamples, NoBracedTemporaryOrLambdaInsideACoAwait) {
    const fs::path root = VENDRASK_SOURCE_DIR;
    std::vector<fs::path> files;
    for (const char* dir : {"core", "openai", "agents", "vendrask", "apps"}) {
        for (const auto& entry : fs::recursive_directory_iterator(root / dir)) {
            if (entry.path().extension() == ".hpp") files.push_back(entry.path());
        }
    }
    files.push_back(root / "README.md");
    files.push_back(root / "share" / "wizmara.md");
    for (const auto& entry : fs::directory_iterator(root / "docs")) {
        if (entry.path().extension() == ".md") files.push_back(entry.path());
    }
    std::size_t examples = 0;
    for (const auto& file : files) {
        for (const auto& [where, call] : awaited_calls(file, root)) {
            ++examples;
            const std::string why = fault(call);
            EXPECT_TRUE(why.empty()) << where << ": " << why << " inside co_await: " << call;
        }
    }
    EXPECT_GT(examples, 0u);   // the scan does read the examples
}

// The scan itself, on the forms it must tell apart.
TEST(HeaderExamples, TheScanTellsTheFormsApart) {
    struct Case {
        const char* call;
        const char* fault;
    };
    const Case cases[] = {
        {"co_await f(std::move(options))", ""},
        {"co_await network->run(messages)", ""},
        {"co_await g(messages[0], x)", ""},
        {"co_await end_session(*network, {.session_id = \"s\"})", "a braced temporary"},
        {"co_await run_blocking([message = std::move(message)] { return 1; })", "a lambda"},
        {"co_await f(a, [&] { return 1; })", "a lambda"},
        {"co_await create({{\"model\", \"m\"}})", "a braced temporary"},
    };
    for (const Case& c : cases) EXPECT_EQ(fault(c.call), c.fault) << c.call;

    EXPECT_EQ(awaited_call_start("auto r = co_await net->run(m);"), 9u);
    EXPECT_EQ(awaited_call_start("prose on co_await, then co_await  vendrask::f(x)"), 24u);
    EXPECT_EQ(awaited_call_start("co_await is a keyword (see below)"), std::string::npos);
    EXPECT_EQ(awaited_call_start("co_awaitf(x)"), std::string::npos);
}

}  // namespace
