/*
 * Describes record types at run time and puts JSON through them: field types combine into models,
 * a model checks and converts a JSON object into an Instance, and json_schema renders the same
 * model as a JSON Schema. Validator walks a type and a value together, collecting located errors;
 * it serves ModelType::validate, Instance::set and the check of defaults in ModelType::create.
 * SchemaBuilder walks the same type tree and gathers nested models and named enumerations under
 * $defs. Field position ties a model to its instances, whose values are stored in field order. A
 * process-wide registry guarded by a mutex maps dotted names to model types.
 */
#include "core/typed.hpp"

#include "core/pytext.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

namespace vendrask::core::typed {

namespace {

// ---- small text helpers -----------------------------------------------------------------

std::string qtext(std::string_view text) { return pytext::repr_text(text); }

// "'a'", "'a' or 'b'", "'a', 'b' or 'c'"
std::string members_text(const std::vector<std::string>& members) {
    std::string out;
    for (std::size_t k = 0; k < members.size(); ++k) {
        if (k > 0) out += k + 1 == members.size() ? " or " : ", ";
        out += qtext(members[k]);
    }
    return out;
}

// Both integer storage kinds are reported as "int", so a message doesn't depend on whether the
// parser stored a number as signed or unsigned.
std::string python_type_name(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "NoneType";
        case Json::value_t::boolean: return "bool";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "int";
        case Json::value_t::number_float: return "float";
        case Json::value_t::string: return "str";
        case Json::value_t::array: return "list";
        case Json::value_t::object: return "dict";
        default: return "bytes";
    }
}

// The quoted form of an input, shortened when long (cut at a character boundary).
std::string input_repr(const Json& value) {
    constexpr std::size_t kMax = 100;
    std::string text = pytext::repr(value);
    if (text.size() <= kMax) return text;
    // Continuation bytes of UTF-8 have the form 10xxxxxx, so the loop steps back to the first byte
    // of a character. If a three-byte character fills bytes 99 to 101, the cut moves from 100 to
    // 99 and the whole character is left out.
    std::size_t cut = kMax;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return text.substr(0, cut) + "...";
}

// Booleans are a separate JSON kind and don't count, so true is rejected for integer and number
// fields alike.
bool is_number(const Json& v) { return v.is_number_integer() || v.is_number_unsigned() || v.is_number_float(); }

double as_double(const Json& v) {
    // The unsigned test must come first: is_number_integer() is also true for unsigned values, and
    // reading one above the signed 64-bit range as std::int64_t would give a wrong, negative
    // number.
    if (v.is_number_unsigned()) return static_cast<double>(v.get<std::uint64_t>());
    if (v.is_number_integer()) return static_cast<double>(v.get<std::int64_t>());
    return v.get<double>();
}

// Bound text for messages: integers plainly, other values in float form.
std::string bound_text(double bound, bool integer_field) {
    // The 1e18 limit keeps the cast within long long. For an integer field a bound of 5.0 reads
    // "5", while 2.5 keeps its float form; on a number field 5.0 keeps the float form too.
    if (integer_field && std::isfinite(bound) && std::floor(bound) == bound && std::fabs(bound) < 1e18) {
        return std::to_string(static_cast<long long>(bound));
    }
    return pytext::float_repr(bound);
}

Json bound_json(double bound, bool integer_field) {
    // The same test as in bound_text, so that a bound appears as an integer in the schema exactly
    // when it does in the error messages.
    if (integer_field && std::isfinite(bound) && std::floor(bound) == bound && std::fabs(bound) < 1e18) {
        return Json(static_cast<std::int64_t>(bound));
    }
    return Json(bound);
}

// The type inside any OPTIONAL wrappers.
const FieldType& unwrap(const FieldType& t) {
    // Walks by pointer and returns a reference into the given type, which must therefore outlive
    // the result.
    const FieldType* p = &t;
    while (p->kind() == FieldType::Kind::OPTIONAL) p = &p->inner();
    return *p;
}

// ---- validation ---------------------------------------------------------------------------

struct Validator {
    // Belongs to the caller and must outlive the Validator. Each nullopt result comes with at
    // least one new entry here, which ModelType::create relies on when it reads errors.front().
    std::vector<ErrorDetail>& errors;
    // Unchanged during the walk, so null_as_default reaches the fields of nested models as well.
    ValidateOptions options;
    // Path from the root to the value being checked. Each descent pushes a field name, key or
    // index and pops it right afterwards, even on failure; a missed pop would misplace all later
    // errors. Callers that check a single field start it with that field's name.
    std::vector<Json> loc;

    // Copies the current path into the error, so later pushes and pops don't alter what was
    // recorded.
    void fail(std::string type, std::string msg, const Json& input) {
        errors.push_back(ErrorDetail{std::move(type), loc, std::move(msg), input, python_type_name(input)});
    }

    // Checks the numeric bounds and text lengths of `field` (when given) on a value that
    // already has the right kind.
    bool check_constraints(const FieldType& t, const Field* field, const Json& value) {
        // List items and mapping values arrive here without a field, so the bounds of the
        // enclosing field never apply to them.
        if (field == nullptr) return true;
        if (t.kind() == FieldType::Kind::INTEGER || t.kind() == FieldType::Kind::NUMBER) {
            const bool integer = t.kind() == FieldType::Kind::INTEGER;
            // Bounds are stored as doubles, so integers are converted for the comparison. The
            // first bound that fails ends the check, which gives at most one error per value.
            const double v = as_double(value);
            // Written as negations so that NaN fails every bound.
            if (field->ge && !(v >= *field->ge)) {
                fail("greater_than_equal", "Input should be greater than or equal to " + bound_text(*field->ge, integer), value);
                return false;
            }
            if (field->gt && !(v > *field->gt)) {
                fail("greater_than", "Input should be greater than " + bound_text(*field->gt, integer), value);
                return false;
            }
            if (field->le && !(v <= *field->le)) {
                fail("less_than_equal", "Input should be less than or equal to " + bound_text(*field->le, integer), value);
                return false;
            }
            if (field->lt && !(v < *field->lt)) {
                fail("less_than", "Input should be less than " + bound_text(*field->lt, integer), value);
                return false;
            }
        }
        if (t.kind() == FieldType::Kind::TEXT && (field->min_length || field->max_length)) {
            // Lengths count code points, not bytes: "é" has length 1 although it takes two bytes
            // in UTF-8. The string reference is valid because value() has already rejected other
            // kinds for text fields.
            const std::size_t n = pytext::code_point_count(value.get_ref<const std::string&>());
            if (field->min_length && n < *field->min_length) {
                fail("string_too_short",
                     "String should have at least " + std::to_string(*field->min_length) +
                         (*field->min_length == 1 ? " character" : " characters"),
                     value);
                return false;
            }
            if (field->max_length && n > *field->max_length) {
                fail("string_too_long",
                     "String should have at most " + std::to_string(*field->max_length) +
                         (*field->max_length == 1 ? " character" : " characters"),
                     value);
                return false;
            }
        }
        return true;
    }

    // The validated value, or nullopt after recording errors. `field` carries the
    // constraints (numeric bounds, lengths), which apply through OPTIONAL only.
    std::optional<Json> value(const FieldType& t, const Field* field, const Json& in) {
        using K = FieldType::Kind;
        // Central dispatch of the walk: containers and models call back into it for their parts. A
        // case either returns the accepted value, possibly converted, or records an error and
        // returns nullopt.
        switch (t.kind()) {
            case K::ANY:
                return in;
            case K::OPTIONAL:
                // Null is accepted before the inner type is looked at, so no bound or length limit
                // applies to it.
                if (in.is_null()) return in;
                // Handing the field on is what lets an optional integer carry bounds, in line with
                // ModelType::create, which looks through OPTIONAL when it decides whether bounds
                // are allowed.
                return value(t.inner(), field, in);
            case K::TEXT:
                if (!in.is_string()) {
                    fail("string_type", "Input should be a valid string", in);
                    return std::nullopt;
                }
                if (!check_constraints(t, field, in)) return std::nullopt;
                return in;
            case K::INTEGER: return integer_value(t, field, in);
            case K::NUMBER: return number_value(t, field, in);
            case K::BOOLEAN:
                if (!in.is_boolean()) {
                    fail("bool_type", "Input should be a valid boolean", in);
                    return std::nullopt;
                }
                return in;
            case K::LIST: return list_value(t, in);
            case K::MAPPING: return mapping_value(t, in);
            case K::MODEL: return model_value(t, in);
            case K::LITERAL:
            case K::ENUMERATION: return member_value(t, in);
        }
        // The cases above all return, so this is reached only by a kind that has no case here.
        fail("unknown_type", "Input could not be validated", in);
        return std::nullopt;
    }

    // An integer, or a float with an integral value inside the 64-bit range (which
    // becomes an integer).
    std::optional<Json> integer_value(const FieldType& t, const Field* field, const Json& in) {
        Json out;
        // Integers are kept in the form they came in; only floats need the checks that follow. For
        // example 3.0 becomes 3, 3.5 fails with int_from_float and 1e19 fails with int_type.
        if (in.is_number_integer() || in.is_number_unsigned()) {
            out = in;
        } else if (in.is_number_float()) {
            const double d = in.get<double>();
            // Must precede the floor test: infinity equals its own floor and would pass it, while
            // NaN would be reported as having a fractional part.
            if (!std::isfinite(d)) {
                fail("finite_number", "Input should be a finite number", in);
                return std::nullopt;
            }
            if (std::floor(d) != d) {
                fail("int_from_float", "Input should be a valid integer, got a number with a fractional part", in);
                return std::nullopt;
            }
            // The limits are -2^63 and 2^63. The lower one fits into std::int64_t and is allowed,
            // the upper one doesn't and is excluded; casting a double outside this range is
            // undefined behaviour.
            if (d < -9.2233720368547758e18 || d >= 9.2233720368547758e18) {
                fail("int_type", "Input should be a valid integer", in);
                return std::nullopt;
            }
            out = static_cast<std::int64_t>(d);
        } else {
            fail("int_type", "Input should be a valid integer", in);
            return std::nullopt;
        }
        // Runs on the converted value, so an error shows the integer rather than the float that
        // was passed in.
        if (!check_constraints(t, field, out)) return std::nullopt;
        return out;
    }

    // Any number, as a float.
    std::optional<Json> number_value(const FieldType& t, const Field* field, const Json& in) {
        if (!is_number(in)) {
            fail("float_type", "Input should be a valid number", in);
            return std::nullopt;
        }
        // Integers are converted as well, so an accepted 3 is stored as 3.0 and number fields hold
        // floats after validation.
        Json out = as_double(in);
        if (!check_constraints(t, field, out)) return std::nullopt;
        return out;
    }

    // Every item validated (each failing item recorded at its index).
    std::optional<Json> list_value(const FieldType& t, const Json& in) {
        if (!in.is_array()) {
            fail("list_type", "Input should be a valid list", in);
            return std::nullopt;
        }
        Json out = Json::array();
        bool ok = true;
        for (std::size_t k = 0; k < in.size(); ++k) {
            // The index goes in as a number, which ErrorDetail::loc_text prints without quotes.
            loc.emplace_back(k);
            auto item = value(t.inner(), nullptr, in[k]);
            loc.pop_back();
            // The loop carries on after a failure so that one pass reports the errors of all
            // items. The partly filled list is dropped below once any item has failed.
            if (item) out.push_back(std::move(*item));
            else ok = false;
        }
        if (!ok) return std::nullopt;
        return out;
    }

    // Every value validated (each failing value recorded at its key); a mapping of
    // anything is taken as it is.
    std::optional<Json> mapping_value(const FieldType& t, const Json& in) {
        if (!in.is_object()) {
            fail("dict_type", "Input should be a valid dictionary", in);
            return std::nullopt;
        }
        // Skips the walk, since no value could fail and the copy would be equal to the input.
        if (t.inner().kind() == FieldType::Kind::ANY) return in;
        Json out = Json::object();
        bool ok = true;
        for (const auto& [key, item_in] : in.items()) {
            // The key becomes part of the path, so a bad value under "b" in the field "scores" is
            // located at "scores.b".
            loc.emplace_back(key);
            auto item = value(t.inner(), nullptr, item_in);
            loc.pop_back();
            if (item) out[key] = std::move(*item);
            else ok = false;
        }
        if (!ok) return std::nullopt;
        return out;
    }

    // The model's fields in field order.
    std::optional<Json> model_value(const FieldType& t, const Json& in) {
        if (!in.is_object()) {
            fail("model_type", "Input should be a valid dictionary or instance of " + t.model_type()->name(), in);
            return std::nullopt;
        }
        // Shares the field walk with ModelType::validate but packs the result into a JSON object,
        // because a nested model is stored as plain JSON inside its parent and not as an Instance.
        auto fields = model_fields(*t.model_type(), in);
        if (!fields) return std::nullopt;
        Json out = Json::object();
        const auto& defs = t.model_type()->fields();
        // The vector from model_fields has one entry for each field in the same order, so a single
        // index serves both.
        for (std::size_t k = 0; k < defs.size(); ++k) out[defs[k].name] = std::move((*fields)[k]);
        return out;
    }

    // A literal or enumeration: one of the member texts.
    std::optional<Json> member_value(const FieldType& t, const Json& in) {
        const auto& members = t.members();
        if (!in.is_string() ||
            std::find(members.begin(), members.end(), in.get_ref<const std::string&>()) == members.end()) {
            fail(t.kind() == FieldType::Kind::LITERAL ? "literal_error" : "enum", "Input should be " + members_text(members),
                 in);
            return std::nullopt;
        }
        return in;
    }

    // One field's value taken from the input object (or its default).
    std::optional<Json> field_value(const Field& f, const Json& object) {
        auto it = object.find(f.name);
        if (it == object.end()) {
            if (f.required()) {
                // The path names the absent field, while the reported input is the surrounding
                // object, as there is no value to show.
                loc.emplace_back(f.name);
                fail("missing", "Field required", object);
                loc.pop_back();
                return std::nullopt;
            }
            // Defaults are returned without another check: ModelType::create has already tested a
            // fixed default, and the result of a factory is used as it is.
            return f.make_default();
        }
        // With null_as_default, an explicit null counts as an absent key. Fields whose type
        // accepts null keep the null, and for required fields it goes on to fail as an ordinary
        // type error. This is the counterpart of the strict schema, which offers null for fields
        // that have a default.
        if (it->is_null() && options.null_as_default && !f.required() && !f.type.accepts_null()) {
            return f.make_default();
        }
        loc.emplace_back(f.name);
        // Passing the field here brings its bounds and length limits into the check.
        auto v = value(f.type, &f, *it);
        loc.pop_back();
        return v;
    }

    // Values of every field of `type` in field order, or nullopt after recording errors.
    std::optional<std::vector<Json>> model_fields(const ModelType& type, const Json& object) {
        std::vector<Json> values;
        values.reserve(type.fields().size());
        bool ok = true;
        // Goes by the declared fields and not by the keys of the input, so keys that match no
        // field are ignored and don't reach the result.
        for (const auto& f : type.fields()) {
            auto v = field_value(f, object);
            if (v) values.push_back(std::move(*v));
            else {
                ok = false;
                // Keeps positions in step with the fields. The vector isn't returned in this case,
                // because ok is now false.
                values.emplace_back();
            }
        }
        if (!ok) return std::nullopt;
        return values;
    }
};

// ---- schema -------------------------------------------------------------------------------

struct SchemaBuilder {
    // First member on purpose of json_schema, which fills it by position when it creates the
    // builder.
    bool strict;
    Json defs = Json::object();
    // Keyed by the address of the model type, so two different models with equal names remain
    // distinct and one model used in several places shares a single definition.
    std::unordered_map<const ModelType*, std::string> def_names;
    // Names taken by models and enumerations together, plus the top model's name, which
    // json_schema reserves. It covers more than the keys of defs for that reason.
    std::set<std::string> used_names;
    // Definitions of enumerations: kept under $defs even where the field inlines the
    // enumeration, so that the enumeration's documentation reaches the reader.
    std::set<std::string> kept;

    // Records an enumeration under $defs by its name (a different enumeration with a
    // taken name gets a numbered one).
    void define_enumeration(const FieldType& t, const Json& values) {
        // An enumeration without a name has no key to be filed under and exists only inline in the
        // fields that use it.
        if (t.enum_name().empty()) return;
        Json def = Json::object();
        def["type"] = "string";
        def["title"] = t.enum_name();
        if (!t.enum_doc().empty()) def["description"] = t.enum_doc();
        def["enum"] = values;
        std::string candidate = t.enum_name();
        // Tries the plain name, then the name with 2, 3 and so on. If a model already holds
        // "Color", the enumeration "Color" is filed as "Color2"; meeting an equal enumeration
        // again finds that entry and adds nothing. The title stays "Color" in either case.
        for (int k = 2; used_names.count(candidate) != 0; ++k) {
            if (kept.count(candidate) != 0 && defs[candidate] == def) return;   // the same one again
            candidate = t.enum_name() + std::to_string(k);
        }
        used_names.insert(candidate);
        kept.insert(candidate);
        defs[candidate] = std::move(def);
    }

    // Name under $defs for a nested model (a distinct model with a taken name gets a
    // numbered one).
    std::string def_name(const ModelType& m) {
        auto it = def_names.find(&m);
        if (it != def_names.end()) return it->second;
        std::string name = m.name().empty() ? "Model" : m.name();
        std::string candidate = name;
        for (int k = 2; used_names.count(candidate) != 0; ++k) candidate = name + std::to_string(k);
        used_names.insert(candidate);
        // Recorded before the fields are visited, so a lookup of the same model during that visit
        // returns the name instead of starting over.
        def_names.emplace(&m, candidate);
        defs[candidate] = Json::object();  // keeps a model's definition ahead of those it uses
        // Building the schema can add further entries to defs through nested models, so don't hold
        // a reference into defs across this call.
        defs[candidate] = object_schema(m);
        return candidate;
    }

    Json type_schema(const FieldType& t, const Field* field) {
        using K = FieldType::Kind;
        // The field is given only for a property's own type or the type inside its OPTIONAL.
        // Elements of lists and mappings get none, which matches the way Validator applies
        // constraints.
        switch (t.kind()) {
            case K::TEXT: {
                Json s = {{"type", "string"}};
                if (field && field->min_length) s["minLength"] = *field->min_length;
                if (field && field->max_length) s["maxLength"] = *field->max_length;
                return s;
            }
            case K::INTEGER:
            case K::NUMBER: {
                const bool integer = t.kind() == K::INTEGER;
                Json s = {{"type", integer ? "integer" : "number"}};
                if (field && field->ge) s["minimum"] = bound_json(*field->ge, integer);
                if (field && field->le) s["maximum"] = bound_json(*field->le, integer);
                if (field && field->gt) s["exclusiveMinimum"] = bound_json(*field->gt, integer);
                if (field && field->lt) s["exclusiveMaximum"] = bound_json(*field->lt, integer);
                return s;
            }
            case K::BOOLEAN:
                return {{"type", "boolean"}};
            case K::LIST:
                return {{"type", "array"}, {"items", type_schema(t.inner(), nullptr)}};
            case K::MAPPING: {
                Json s = {{"type", "object"}};
                // A mapping of anything leaves the key out, which in JSON Schema permits values of
                // any kind.
                if (t.inner().kind() != K::ANY) s["additionalProperties"] = type_schema(t.inner(), nullptr);
                return s;
            }
            case K::MODEL:
                // Only the reference is returned; def_name builds the definition on first use.
                // json_schema later copies those still referred to into the finished schema.
                return {{"$ref", "#/$defs/" + def_name(*t.model_type())}};
            case K::LITERAL:
            case K::ENUMERATION: {
                Json values = Json::array();
                for (const auto& m : t.members()) values.push_back(m);
                // The values are still written inline below; this extra entry carries the name and
                // documentation of the enumeration.
                if (t.kind() == K::ENUMERATION) define_enumeration(t, values);
                return {{"type", "string"}, {"enum", values}};
            }
            case K::OPTIONAL:
                // The limits end up inside the first branch: an optional integer with a lower
                // bound of 1 gives an integer branch with minimum 1 beside a plain null branch.
                return {{"anyOf", Json::array({type_schema(t.inner(), field), Json{{"type", "null"}}})}};
            case K::ANY:
                return Json::object();
        }
        return Json::object();
    }

    Json property_schema(const Field& f) {
        Json s = type_schema(f.type, &f);
        // Strict mode lists each field as required, so a field with a default needs another way to
        // be left out: null. Types that accept null already have that branch and aren't wrapped
        // twice.
        if (strict && !f.required() && !f.type.accepts_null()) {
            s = Json{{"anyOf", Json::array({s, Json{{"type", "null"}}})}};
        }
        if (!f.description.empty()) {
            // True only for a bare model type. A reference within anyOf isn't at the top level of
            // s, and the description can then stand beside anyOf.
            if (s.contains("$ref")) {
                // A reference may not carry other keys: use the definition itself.
                s = defs[s["$ref"].get<std::string>().substr(std::string("#/$defs/").size())];
            }
            s["description"] = f.description;
        }
        // Calls the factory if the field has one, so building a schema runs it.
        if (!strict && !f.required()) s["default"] = f.make_default();
        return s;
    }

    Json object_schema(const ModelType& m) {
        Json s = Json::object();
        s["type"] = "object";
        s["title"] = m.name();
        if (!m.doc().empty()) s["description"] = m.doc();
        Json props = Json::object();
        Json required = Json::array();
        for (const auto& f : m.fields()) {
            props[f.name] = property_schema(f);
            // Strict mode requires all properties; otherwise only fields without a default are
            // listed.
            if (strict || f.required()) required.push_back(f.name);
        }
        s["properties"] = std::move(props);
        s["required"] = std::move(required);
        s["additionalProperties"] = false;
        return s;
    }
};

void collect_refs(const Json& node, std::set<std::string>& out) {
    if (node.is_object()) {
        for (const auto& [key, value] : node.items()) {
            // A string under "$ref" is taken as a reference into $defs and stored without its
            // prefix. A property that happens to be called "$ref" holds an object and is searched
            // like any other.
            if (key == "$ref" && value.is_string()) out.insert(value.get<std::string>().substr(std::string("#/$defs/").size()));
            else collect_refs(value, out);
        }
    } else if (node.is_array()) {
        for (const auto& item : node) collect_refs(item, out);
    }
}

// The first field path (e.g. "answers_collected" or "items.meta") that strict mode
// cannot express, or empty.
std::string strict_obstacle(const FieldType& t, const std::string& path, std::set<const ModelType*>& seen) {
    using K = FieldType::Kind;
    switch (t.kind()) {
        case K::MAPPING:
        case K::ANY:
            // Both kinds admit content with no fixed set of properties, so the path built up so
            // far is the answer, even for a mapping with a typed value.
            return path;
        case K::LIST:
        case K::OPTIONAL:
            // Wrappers add nothing to the path: a list of models in "items" whose field "meta" is
            // a mapping yields "items.meta" without an index.
            return strict_obstacle(t.inner(), path, seen);
        case K::MODEL: {
            const ModelType& m = *t.model_type();
            // A model met before needs no second visit. The search stops at the first obstacle, so
            // getting here again means the earlier visit found none or is still in progress.
            if (!seen.insert(&m).second) return {};
            for (const auto& f : m.fields()) {
                auto found = strict_obstacle(f.type, path.empty() ? f.name : path + "." + f.name, seen);
                if (!found.empty()) return found;
            }
            return {};
        }
        default:
            return {};
    }
}

std::string strict_obstacle(const ModelType& type) {
    // Starts with the top model marked as seen, so a path leading back to it ends there.
    std::set<const ModelType*> seen{&type};
    for (const auto& f : type.fields()) {
        auto found = strict_obstacle(f.type, f.name, seen);
        if (!found.empty()) return found;
    }
    return {};
}

// ---- registry -----------------------------------------------------------------------------

struct Registry {
    std::mutex mutex;
    // std::less<> allows lookups by std::string_view without building a temporary string.
    std::map<std::string, ModelTypePtr, std::less<>> types;
};

Registry& registry() {
    // A function-local static is created on first use, and the language makes that initialisation
    // thread-safe, so registration also works while other static objects are being set up.
    static Registry instance;
    return instance;
}

}  // namespace

// ---- FieldType ----------------------------------------------------------------------------

FieldType FieldType::text() { return FieldType(Kind::TEXT); }
FieldType FieldType::integer() { return FieldType(Kind::INTEGER); }
FieldType FieldType::number() { return FieldType(Kind::NUMBER); }
FieldType FieldType::boolean() { return FieldType(Kind::BOOLEAN); }
FieldType FieldType::any() { return FieldType(Kind::ANY); }

FieldType FieldType::list_of(FieldType element) {
    FieldType t(Kind::LIST);
    // The element type is immutable and shared, so copies of a list type refer to the same inner
    // object.
    t.inner_ = std::make_shared<const FieldType>(std::move(element));
    return t;
}

FieldType FieldType::mapping() { return mapping_of(any()); }

FieldType FieldType::mapping_of(FieldType value_type) {
    FieldType t(Kind::MAPPING);
    t.inner_ = std::make_shared<const FieldType>(std::move(value_type));
    return t;
}

FieldType FieldType::model(ModelTypePtr type) {
    // Rejected here because describe() and the walks over types dereference the model pointer
    // without a test.
    if (!type) throw ValueError("a nested model field needs a model type");
    FieldType t(Kind::MODEL);
    t.model_ = std::move(type);
    return t;
}

FieldType FieldType::literal(std::vector<std::string> members) {
    // With no members, no input could ever match.
    if (members.empty()) throw ValueError("a literal field type needs at least one member");
    FieldType t(Kind::LITERAL);
    t.members_ = std::move(members);
    return t;
}

FieldType FieldType::enumeration(Enumeration enumeration) {
    if (enumeration.values.empty()) {
        throw ValueError("enumeration " + qtext(enumeration.name) + " needs at least one value");
    }
    FieldType t(Kind::ENUMERATION);
    t.members_ = std::move(enumeration.values);
    t.enum_name_ = std::move(enumeration.name);
    t.enum_doc_ = std::move(enumeration.doc);
    return t;
}

FieldType FieldType::optional(FieldType inner) {
    // Nested optionals collapse, so optional(optional(integer())) is simply Optional[int].
    if (inner.kind() == Kind::OPTIONAL) return inner;
    FieldType t(Kind::OPTIONAL);
    t.inner_ = std::make_shared<const FieldType>(std::move(inner));
    return t;
}

const FieldType& FieldType::inner() const {
    // Only lists, mappings and optionals have an inner type. Calling describe() for the message is
    // fine for the rest, as it reads inner_ for just those three kinds.
    if (!inner_) throw LookupError("field type " + describe() + " has no inner type");
    return *inner_;
}

std::string FieldType::describe() const {
    switch (kind_) {
        case Kind::TEXT: return "str";
        case Kind::INTEGER: return "int";
        case Kind::NUMBER: return "float";
        case Kind::BOOLEAN: return "bool";
        case Kind::LIST: return "list[" + inner_->describe() + "]";
        case Kind::MAPPING: return "dict[str, " + inner_->describe() + "]";
        case Kind::MODEL: return model_->name();
        case Kind::LITERAL: {
            std::string out = "Literal[";
            for (std::size_t k = 0; k < members_.size(); ++k) out += (k ? ", " : "") + qtext(members_[k]);
            return out + "]";
        }
        case Kind::ENUMERATION: return enum_name_;
        case Kind::OPTIONAL: return "Optional[" + inner_->describe() + "]";
        case Kind::ANY: return "Any";
    }
    return "Any";
}

// ---- Field, errors ------------------------------------------------------------------------

Json Field::make_default() const {
    // A factory wins over a fixed default when both are set, and it runs on each call, so it can
    // give a fresh value every time.
    if (default_factory) return default_factory();
    if (default_value) return *default_value;
    throw LookupError("field " + qtext(name) + " is required and has no default");
}

std::string ErrorDetail::loc_text() const {
    std::string out;
    for (std::size_t k = 0; k < loc.size(); ++k) {
        if (k > 0) out += '.';
        // Strings are taken raw because dump() would put quotes around them. The path "items", 2,
        // "name" becomes "items.2.name".
        out += loc[k].is_string() ? loc[k].get<std::string>() : loc[k].dump();
    }
    return out;
}

namespace {

std::string validation_message(const std::string& title, const std::vector<ErrorDetail>& errors) {
    std::string out = std::to_string(errors.size()) + (errors.size() == 1 ? " validation error for " : " validation errors for ") + title;
    for (const auto& e : errors) {
        out += '\n';
        // An error at the root has an empty path and gets no location line.
        if (!e.loc.empty()) out += e.loc_text() + "\n";
        out += "  " + e.msg + " [type=" + e.type + ", input_value=" + input_repr(e.input) + ", input_type=" + e.input_type + "]";
    }
    return out;
}

}  // namespace

// The base class is initialised before the members, so the message is built from title and errors
// before they are moved away.
ValidationError::ValidationError(std::string title, std::vector<ErrorDetail> errors)
    : core::ValueError(validation_message(title, errors)), title_(std::move(title)), errors_(std::move(errors)) {}

// ---- ModelType ----------------------------------------------------------------------------

ModelTypePtr ModelType::create(std::string name, std::vector<Field> fields, std::string doc) {
    std::set<std::string, std::less<>> names;
    for (const auto& f : fields) {
        if (f.name.empty()) throw ValueError("model " + qtext(name) + " has a field without a name");
        if (!names.insert(f.name).second) {
            throw ValueError("model " + qtext(name) + " declares the field " + qtext(f.name) + " twice");
        }
        // Constraints are judged by the type inside OPTIONAL: an optional integer may have bounds,
        // a list of integers may not.
        const FieldType& base = unwrap(f.type);
        const bool numeric = base.kind() == FieldType::Kind::INTEGER || base.kind() == FieldType::Kind::NUMBER;
        if ((f.ge || f.le || f.gt || f.lt) && !numeric) {
            throw ValueError("field " + qtext(f.name) + " of model " + qtext(name) + " has numeric bounds but type " +
                             f.type.describe());
        }
        if ((f.min_length || f.max_length) && base.kind() != FieldType::Kind::TEXT) {
            throw ValueError("field " + qtext(f.name) + " of model " + qtext(name) + " has length limits but type " +
                             f.type.describe());
        }
        if (f.default_value) {
            std::vector<ErrorDetail> errors;
            // Checks the default under default options and with the field's own constraints, so a
            // default outside its bounds is refused when the model is declared instead of when it
            // is first used. Factories aren't run here.
            Validator v{errors, {}, {Json(f.name)}};
            if (!v.value(f.type, &f, *f.default_value)) {
                throw ValueError("default of field " + qtext(f.name) + " of model " + qtext(name) +
                                 " is not a valid " + f.type.describe() + ": " + errors.front().msg);
            }
        }
    }
    // The object has to be owned by a shared_ptr, since validate() calls shared_from_this() to tie
    // instances to their type.
    auto type = std::shared_ptr<ModelType>(new ModelType());
    type->name_ = std::move(name);
    type->doc_ = std::move(doc);
    type->fields_ = std::move(fields);
    return type;
}

const Field* ModelType::find_field(std::string_view name) const {
    for (const auto& f : fields_) {
        // The pointer refers into this model's own field list and is valid only while the model
        // lives.
        if (f.name == name) return &f;
    }
    return nullptr;
}

// The position found here is also the position of the field's value within an Instance, as get()
// and set() rely on.
std::optional<std::size_t> ModelType::field_index(std::string_view name) const {
    for (std::size_t k = 0; k < fields_.size(); ++k) {
        if (fields_[k].name == name) return k;
    }
    return std::nullopt;
}

std::vector<std::string> ModelType::required_fields() const {
    std::vector<std::string> out;
    for (const auto& f : fields_) {
        if (f.required()) out.push_back(f.name);
    }
    return out;
}

bool ModelType::is_subtype_of(const ModelType& other) const {
    // Follows the chain of bases set by derive() and compares addresses. A model counts as a
    // subtype of itself, while a separate model with the same name and fields doesn't.
    for (const ModelType* t = this; t != nullptr; t = t->base_.get()) {
        if (t == &other) return true;
    }
    return false;
}

Instance ModelType::validate(const Json& value, ValidateOptions options) const {
    std::vector<ErrorDetail> errors;
    // model_fields() expects an object, so other kinds are turned away first, with an empty path
    // because the root itself is at fault.
    if (!value.is_object()) {
        errors.push_back(ErrorDetail{"model_type", {}, "Input should be a valid dictionary or instance of " + name_, value,
                                     python_type_name(value)});
        throw ValidationError(name_, std::move(errors));
    }
    Validator v{errors, options, {}};
    // Called directly rather than through value(), since an Instance needs the values as a vector
    // in field order and not as a JSON object.
    auto values = v.model_fields(*this, value);
    if (!values) throw ValidationError(name_, std::move(errors));
    return Instance(shared_from_this(), std::move(*values));
}

Instance ModelType::validate_json(std::string_view text, ValidateOptions options) const {
    Json value;
    // Only parsing belongs in the try block. ValidationError is itself a ValueError, so with
    // validate() inside, its field errors would be caught and reported as json_invalid.
    try {
        value = core::loads(text);
    } catch (const ValueError& e) {
        std::string msg = e.what();
        const std::string prefix = "invalid JSON: ";
        // Drops the prefix so that it isn't doubled when the capitalised one is added below.
        if (msg.rfind(prefix, 0) == 0) msg.erase(0, prefix.size());
        Json input = pytext::sanitize_utf8(text);
        throw ValidationError(name_, {ErrorDetail{"json_invalid", {}, "Invalid JSON: " + msg, input, "str"}});
    }
    return validate(value, options);
}

ModelTypePtr derive(std::string name, const ModelTypePtr& base, std::vector<Field> extra_fields, std::string doc) {
    if (!base) throw ValueError("cannot derive model " + qtext(name) + " from a missing base model");
    for (const auto& f : extra_fields) {
        // Catches clashes with the base before anything is moved. Duplicates among the extra
        // fields themselves are caught by ModelType::create.
        if (base->find_field(f.name) != nullptr) {
            throw ValueError("field " + qtext(f.name) + " of model " + qtext(name) + " is already a field of base model " +
                             qtext(base->name()));
        }
    }
    // Base fields come first, so a field of the base has the same index in the derived model.
    std::vector<Field> fields = base->fields();
    fields.insert(fields.end(), std::make_move_iterator(extra_fields.begin()), std::make_move_iterator(extra_fields.end()));
    auto created = ModelType::create(std::move(name), std::move(fields), std::move(doc));
    // Casting const away is valid because create() allocated a non-const object, and nothing else
    // holds a pointer to it yet. The base has to be set here, as create() doesn't take one.
    auto type = std::const_pointer_cast<ModelType>(created);
    type->base_ = base;
    return created;
}

// ---- Instance -----------------------------------------------------------------------------

const Json& Instance::get(std::string_view name) const {
    auto index = type_->field_index(name);
    if (!index) throw KeyError("model " + qtext(type_->name()) + " has no field " + qtext(name));
    // Returns a reference to the stored value; a later set() on the same field changes what it
    // refers to.
    return values_[*index];
}

void Instance::set(std::string_view name, Json value) {
    auto index = type_->field_index(name);
    if (!index) throw KeyError("model " + qtext(type_->name()) + " has no field " + qtext(name));
    const Field& f = type_->fields()[*index];
    std::vector<ErrorDetail> errors;
    // Uses default options rather than those given to validate(), and starts the path with the
    // field name, so errors are located as they are in a full validation.
    Validator v{errors, {}, {Json(f.name)}};
    auto checked = v.value(f.type, &f, value);
    if (!checked) throw ValidationError(type_->name(), std::move(errors));
    // Reached only after a successful check, so a rejected value leaves the instance as it was.
    // The converted form is stored: setting an integer field to 3.0 stores 3.
    values_[*index] = std::move(*checked);
}

Json Instance::to_json() const {
    Json out = Json::object();
    const auto& fields = type_->fields();
    // Writes all fields, including those that were filled from defaults.
    for (std::size_t k = 0; k < fields.size(); ++k) out[fields[k].name] = values_[k];
    return out;
}

std::string Instance::to_json_text() const { return core::dumps(to_json()); }

// Types are compared by identity, so instances of two separately created models differ even if
// their fields and values match.
bool operator==(const Instance& a, const Instance& b) { return a.type_ == b.type_ && a.values_ == b.values_; }

// ---- schema -------------------------------------------------------------------------------

bool strict_schema_possible(const ModelType& type) { return strict_obstacle(type).empty(); }

Json json_schema(const ModelType& type, SchemaOptions options) {
    // Checked before any building, so that the error names the first field that stands in the way,
    // such as "items.meta".
    if (options.strict) {
        auto obstacle = strict_obstacle(type);
        if (!obstacle.empty()) {
            throw ValueError("model " + qtext(type.name()) + " cannot have a strict schema: field " + qtext(obstacle) +
                             " holds free-form JSON");
        }
    }
    SchemaBuilder builder{options.strict};
    // The top model's own name stays free for it; nested models that share it get a number.
    builder.used_names.insert(type.name());
    Json schema = builder.object_schema(type);
    // Must follow object_schema(), which fills kept and defs. Starting from kept saves named
    // enumerations from being dropped, since fields inline them and never refer to them.
    std::set<std::string> used = builder.kept;
    collect_refs(schema, used);
    // Definitions may refer to further definitions.
    for (bool grew = true; grew;) {
        grew = false;
        // Iterates over a copy because the loop body inserts into the set.
        for (const auto& name : std::set<std::string>(used)) {
            std::set<std::string> more;
            collect_refs(builder.defs[name], more);
            for (const auto& m : more) grew |= used.insert(m).second;
        }
    }
    if (!used.empty()) {
        Json defs = Json::object();
        // Goes through the builder's definitions rather than the set of names, so the result keeps
        // the order of builder.defs. Definitions that were only copied into a property are left
        // out.
        for (const auto& [name, def] : builder.defs.items()) {
            if (used.count(name) != 0) defs[name] = def;
        }
        schema["$defs"] = std::move(defs);
    }
    return schema;
}

// ---- registry -----------------------------------------------------------------------------

void register_model_type(std::string dotted_name, ModelTypePtr type) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // Registering a name again replaces the earlier type; instances that were made from the old
    // one keep it alive.
    r.types[std::move(dotted_name)] = std::move(type);
}

ModelTypePtr find_model_type(std::string_view dotted_name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.types.find(dotted_name);
    // Returns a shared pointer, so the type stays usable after the lock is released and even after
    // clear_model_types().
    return it == r.types.end() ? nullptr : it->second;
}

bool is_model_type_registered(std::string_view dotted_name) {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    return r.types.find(dotted_name) != r.types.end();
}

bool is_model_module_registered(std::string_view module_path) {
    if (module_path.empty()) return false;
    // The trailing dot limits matches to whole path segments: "app.models" finds "app.models.User"
    // but not "app.models2.User".
    const std::string prefix = std::string(module_path) + ".";
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    // In a sorted map, keys with a common prefix lie next to each other, so if any key starts with
    // the prefix, the first key not less than it does.
    auto it = r.types.lower_bound(prefix);
    return it != r.types.end() && it->first.compare(0, prefix.size(), prefix) == 0;
}

std::vector<std::string> registered_model_type_names() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    std::vector<std::string> out;
    // The names come out in sorted order, because the map is ordered by key.
    for (const auto& [name, type] : r.types) out.push_back(name);
    return out;
}

void clear_model_types() {
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.types.clear();
}

}  // namespace vendrask::core::typed
