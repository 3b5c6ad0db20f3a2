// The examples a host may copy (header comments, README.md, docs/, the setup guide) put
// no braced temporary and no capturing lambda inside a co_await expression: GCC 12
// destroys such a temporary twice. Each awaited call of an example is read from
// `co_await` to the end of its statement (across comment lines) and checked.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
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

// Every awaited call of the examples in `path`: from `co_await` (followed by a callee and
// its argument list, so prose that names the keyword is skipped) to the end of the
// statement, across lines.
std::vector<Found> awaited_calls(const fs::path& path, const fs::path& root) {
    static const std::regex awaited_call(R"(co_await\s+[\w:.>*\-]+\()");
    const auto lines = example_lines(path);
    std::vector<Found> found;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_search(lines[i], m, awaited_call)) continue;
        std::string call = lines[i].substr(static_cast<std::size_t>(m.position(0)));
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
}

}  // namespace
