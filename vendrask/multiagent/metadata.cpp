/*
 * Turns a dotted path into a registered model type, with a prefix allow-list from the environment
 * in front of the lookup. resolve_output_schema tests the form, then the allow-list, then the
 * module, then the class, and stops at the first failure, so this order decides which error a
 * caller sees. check_output_schema_allowed applies the allow-list alone. Both rest on the same
 * helpers for the switch, the prefix list and the match rule.
 */
#include "vendrask/multiagent/metadata.hpp"

#include "core/env.hpp"
#include "core/pytext.hpp"

#include <algorithm>
#include <exception>

namespace vendrask::multiagent::metadata {

namespace {

namespace pytext = core::pytext;

std::string strip_copy(std::string_view text) { return std::string(pytext::strip(text)); }

// ['a.', 'b.']
std::string quoted_list(const std::vector<std::string>& items) {
    core::Json list = core::Json::array();
    for (const auto& item : items) list.push_back(item);
    return pytext::repr(list);
}

}  // namespace

bool _allow_any_via_env() {
    // An unset variable reads as empty text, which leaves the switch off.
    return core::env::is_truthy(core::env::get_or(detail::ALLOW_ANY_ENV, ""));
}

std::vector<std::string> _allowed_output_schema_prefixes() {
    const std::string raw = strip_copy(core::env::get_or(detail::OUTPUT_SCHEMA_PREFIX_ENV, ""));
    std::vector<std::string> prefixes;
    if (!raw.empty()) {
        std::string_view rest = raw;
        while (true) {
            const auto comma = rest.find(',');
            // At the last entry comma is npos, and substr(0, npos) takes all that remains, so the
            // entry is stored before the loop ends. "a.,,b." gives "a.", "" and "b."; the blank
            // one is dropped.
            std::string entry = strip_copy(rest.substr(0, comma));
            if (!entry.empty()) prefixes.push_back(std::move(entry));
            if (comma == std::string_view::npos) break;
            // The break has to come first: npos + 1 wraps to 0, so nothing would be removed and
            // the loop would never end.
            rest.remove_prefix(comma + 1);
        }
    }
    // Tested after the split, so a value of only commas falls back too. Configured entries replace
    // the default rather than add to it.
    if (prefixes.empty()) prefixes.emplace_back(detail::DEFAULT_OUTPUT_SCHEMA_PREFIX);
    return prefixes;
}

bool _is_dotted_path_allowed(std::string_view dotted_path, const std::optional<std::vector<std::string>>& prefixes) {
    // Comes before the star test, so not even "*" admits an empty path.
    if (dotted_path.empty()) return false;
    // Only nullopt reads the environment; a list that is given but empty admits nothing.
    const std::vector<std::string> active = prefixes ? *prefixes : _allowed_output_schema_prefixes();
    if (std::find(active.begin(), active.end(), "*") != active.end()) return true;
    for (const auto& prefix : active) {
        // Trailing dots are dropped for the equality test only. "client_resources." thus admits
        // "client_resources" and "client_resources.X", but not "client_resourcesX.S".
        std::string_view bare = prefix;
        while (!bare.empty() && bare.back() == '.') bare.remove_suffix(1);
        if (dotted_path == bare || dotted_path.starts_with(prefix)) return true;
    }
    return false;
}

void check_output_schema_allowed(std::string_view dotted_path) {
    if (_allow_any_via_env()) return;
    if (_is_dotted_path_allowed(dotted_path, _allowed_output_schema_prefixes())) return;
    std::vector<std::string> prefixes = _allowed_output_schema_prefixes();
    std::sort(prefixes.begin(), prefixes.end());
    std::string joined;
    for (const auto& prefix : prefixes) {
        if (!joined.empty()) joined += ", ";
        joined += prefix;
    }
    throw OutputSchemaNotAllowedError("output_schema " + pytext::repr_text(dotted_path) +
                                      " is not allowed by the configured allowlist (allowed prefixes: [" + joined +
                                      "]). Set VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA=1 to bypass.");
}

core::typed::ModelTypePtr resolve_output_schema(std::string_view dotted_path) {
    const std::string path_repr = pytext::repr_text(dotted_path);
    if (dotted_path.empty() || dotted_path.find('.') == std::string_view::npos) {
        throw OutputSchemaNotAllowedError("output_schema=" + path_repr +
                                          " is not a valid dotted path (expected at least 'module.ClassName').");
    }

    // Held in a local so that the refusal message lists the same prefixes the check used.
    const std::vector<std::string> prefixes = _allowed_output_schema_prefixes();
    if (!_allow_any_via_env() && !_is_dotted_path_allowed(dotted_path, prefixes)) {
        throw OutputSchemaNotAllowedError(
            "output_schema=" + path_repr + " is outside the allowlist prefixes " + quoted_list(prefixes) +
            ". Either move the class under an allowed prefix, set VENDRASK_OUTPUT_SCHEMA_PREFIX with a "
            "comma-separated list of additional prefixes, or set VENDRASK_ALLOW_ANY_OUTPUT_SCHEMA=1 to disable the "
            "check entirely (NOT recommended in production).");
    }

    // "a.b.C" splits into "a.b" and "C". The form check above guarantees a dot.
    const auto dot = dotted_path.rfind('.');
    const std::string_view module_part = dotted_path.substr(0, dot);
    const std::string_view class_part = dotted_path.substr(dot + 1);

    // The host's registry of named model types stands for its modules: a module is known
    // when some type is registered under it.
    if (!core::typed::is_model_module_registered(module_part)) {
        core::ImportError loader_error("No module named " + pytext::repr_text(module_part));
        // Copied before the move below, because constructor arguments may be evaluated in any
        // order and what() could otherwise read a moved-from error.
        const std::string loader_text = loader_error.what();
        throw core::ImportError("Could not import module " + pytext::repr_text(module_part) + " for output_schema=" +
                                    path_repr + ": " + loader_text +
                                    ". Verify that the host registered the module's output types "
                                    "(core::typed::register_model_type) and that its name is spelled correctly.",
                                std::make_exception_ptr(std::move(loader_error)));
    }

    // Searches by the full path; class_part serves only the message.
    core::typed::ModelTypePtr type = core::typed::find_model_type(dotted_path);
    if (!type) {
        throw core::LookupError("output_schema=" + path_repr + ": class " + pytext::repr_text(class_part) +
                                " not found in module " + pytext::repr_text(module_part) + ".");
    }
    // Every registered entry is a model type, so the check that the member is one has
    // nothing left to refuse.
    return type;
}

}  // namespace vendrask::multiagent::metadata
