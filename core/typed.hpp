// Typed data models: named, ordered field lists with validation, export and JSON Schema.
//
// A ModelType is immutable once created and is shared through ModelTypePtr
// (std::shared_ptr<const ModelType>). Validating a JSON value or JSON text against it
// gives an Instance (the field values in field order) or throws one ValidationError
// listing every failing field.
//
//     auto flow = ModelType::create("FlowOutput", {
//         {.name = "topic", .type = FieldType::enumeration(topic_enum), .description = "..."},
//         {.name = "confidence", .type = FieldType::number(), .default_value = 0.0,
//          .description = "...", .ge = 0.0, .le = 1.0},
//         {.name = "reasoning", .type = FieldType::text(), .default_value = ""},
//     }, "Output model for the Flow Agent.");
//     Instance out = flow->validate_json(R"({"topic": "generic"})");
//     out.get("confidence");   // 0.0
//     out.to_json_text();      // {"topic": "generic", "confidence": 0.0, "reasoning": ""}
//
// Validation rules (strict but reasonable; the same for JSON values and JSON text):
//   * keys that are not fields are dropped; a field missing from the input takes its
//     default (a copy of `default_value`, or a fresh `default_factory()` result), and a
//     required field (neither given) that is missing is an error "Field required";
//   * text:    a JSON string only (numbers are not turned into text);
//   * integer: a JSON integer, or a float with an integral value (2.0 -> 2); booleans,
//              fractional or non-finite floats and numeric strings are errors;
//   * number:  a JSON integer or float (stored as float); booleans and strings are errors;
//              NaN and the infinities are accepted unless a bound excludes them
//              (a NaN never satisfies a bound);
//   * boolean: true or false only (no 0/1, no "true");
//   * list:    a JSON array, each element validated against the element type;
//   * mapping: a JSON object, each value validated against the value type (any JSON by
//              default);
//   * model:   a JSON object validated as that model (stored in its exported form);
//   * literal / enumeration: a JSON string equal (exactly, case-sensitive) to a member;
//   * optional: null, or a value of the inner type;
//   * any:     any JSON value.
//   Bounds ge/le/gt/lt apply to integer and number fields (ge/le inclusive, gt/lt
//   exclusive), min_length/max_length (in code points) to text fields.
//   With ValidateOptions::null_as_default, a null given for a field that has a default
//   and does not itself accept null takes the default (outputs produced under a strict
//   schema use this, see json_schema()).
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vendrask::core::typed {

class ModelType;
using ModelTypePtr = std::shared_ptr<const ModelType>;

// A named enumeration whose members are texts (exported and read as those texts).
struct Enumeration {
    std::string name;                 // e.g. "FlowTopic"
    std::vector<std::string> values;  // member values in declaration order
    std::string doc;                  // documentation text
};

// The type of a field: a small immutable tree, cheap to copy.
class FieldType {
public:
    enum class Kind { TEXT, INTEGER, NUMBER, BOOLEAN, LIST, MAPPING, MODEL, LITERAL, ENUMERATION, OPTIONAL, ANY };

    static FieldType text();
    static FieldType integer();
    static FieldType number();  // floating point
    static FieldType boolean();
    static FieldType list_of(FieldType element);
    // Free-form JSON object with text keys; values of `value_type` (any JSON by default).
    static FieldType mapping();
    static FieldType mapping_of(FieldType value_type);
    static FieldType model(ModelTypePtr type);  // nested model (null pointer: core::ValueError)
    static FieldType list_of_model(ModelTypePtr type) { return list_of(model(std::move(type))); }
    static FieldType literal(std::vector<std::string> members);  // at least one member
    static FieldType enumeration(Enumeration enumeration);       // at least one value
    static FieldType optional(FieldType inner);                  // inner or null
    static FieldType any();

    Kind kind() const { return kind_; }
    // Element type of a list, value type of a mapping, inner type of an optional.
    const FieldType& inner() const;
    // Nested model type (MODEL only, null otherwise).
    const ModelTypePtr& model_type() const { return model_; }
    // Literal members or enumeration values.
    const std::vector<std::string>& members() const { return members_; }
    // Enumeration name and documentation (empty for other kinds).
    const std::string& enum_name() const { return enum_name_; }
    const std::string& enum_doc() const { return enum_doc_; }
    // True when null is a valid value (OPTIONAL or ANY).
    bool accepts_null() const { return kind_ == Kind::OPTIONAL || kind_ == Kind::ANY; }

    // Readable type text: "str", "int", "float", "bool", "list[str]", "dict[str, Any]",
    // "FlowOutput", "Literal['a', 'b']", "FlowTopic", "Optional[str]", "Any".
    std::string describe() const;

private:
    explicit FieldType(Kind kind) : kind_(kind) {}
    Kind kind_;
    std::shared_ptr<const FieldType> inner_;
    ModelTypePtr model_;
    std::vector<std::string> members_;
    std::string enum_name_;
    std::string enum_doc_;
};

// One field of a model. Designated initializers in this order:
//   {.name = "confidence", .type = FieldType::integer(), .description = "...", .ge = 0, .le = 100}
// A field is required when it has neither `default_value` nor `default_factory`.
struct Field {
    std::string name;
    FieldType type = FieldType::any();
    std::optional<Json> default_value;       // copied into every instance that lacks the field
    std::function<Json()> default_factory;   // called afresh for every instance that lacks it
    std::string description;
    std::optional<double> ge;  // value >= ge
    std::optional<double> le;  // value <= le
    std::optional<double> gt;  // value > gt
    std::optional<double> lt;  // value < lt
    std::optional<std::size_t> min_length;  // text length in code points
    std::optional<std::size_t> max_length;

    bool required() const { return !default_value && !default_factory; }
    // The default for a new instance (factory result or a copy of the value);
    // core::LookupError for a required field.
    Json make_default() const;
};

// One failing field.
struct ErrorDetail {
    std::string type;           // "missing", "int_type", "less_than_equal", "json_invalid", ...
    std::vector<Json> loc;      // field path: names (strings) and list indices (integers)
    std::string msg;            // "Field required", "Input should be a valid integer", ...
    Json input;                 // the offending input (the whole object for "missing")
    std::string input_type;     // Python-style type name of the input: "str", "int", "dict", ...

    // "confidence" / "items.0.name": the path joined with "."
    std::string loc_text() const;
};

// Every failing field of one validation, in field order. Its message reads:
//   2 validation errors for FlowOutput
//   topic
//     Input should be 'generic' or 'custom' [type=enum, input_value='billing', input_type=str]
//   confidence
//     Input should be less than or equal to 1.0 [type=less_than_equal, input_value=1.5, input_type=float]
class ValidationError : public core::ValueError {
public:
    ValidationError(std::string title, std::vector<ErrorDetail> errors);
    std::string type_name() const override { return "ValidationError"; }

    // The model's name.
    const std::string& title() const { return title_; }
    const std::vector<ErrorDetail>& errors() const { return errors_; }
    std::size_t error_count() const { return errors_.size(); }

private:
    std::string title_;
    std::vector<ErrorDetail> errors_;
};

struct ValidateOptions {
    // A null for a field that has a default and does not accept null takes the default.
    bool null_as_default = false;
};

class Instance;

class ModelType : public std::enable_shared_from_this<ModelType> {
public:
    // Builds a model type. core::ValueError when a field name is empty or repeated,
    // a bound is given for a field that is not integer/number (or min/max_length for a
    // non-text field), or a `default_value` does not validate against its field.
    static ModelTypePtr create(std::string name, std::vector<Field> fields, std::string doc = {});

    const std::string& name() const { return name_; }
    const std::string& doc() const { return doc_; }
    const std::vector<Field>& fields() const { return fields_; }
    // The field of that name, or null.
    const Field* find_field(std::string_view name) const;
    std::optional<std::size_t> field_index(std::string_view name) const;
    // Names of the required fields, in field order.
    std::vector<std::string> required_fields() const;

    // The type this one was derived from (null for a type made by create()).
    const ModelTypePtr& base() const { return base_; }
    // True when this is `other` or was derived (directly or not) from it.
    bool is_subtype_of(const ModelType& other) const;

    // Validates a JSON value (an object; anything else is one "model_type" error).
    Instance validate(const Json& value, ValidateOptions options = {}) const;
    // Parses JSON text and validates it; malformed text is one "json_invalid" error.
    Instance validate_json(std::string_view text, ValidateOptions options = {}) const;

private:
    ModelType() = default;
    friend ModelTypePtr derive(std::string, const ModelTypePtr&, std::vector<Field>, std::string);
    std::string name_;
    std::string doc_;
    std::vector<Field> fields_;
    ModelTypePtr base_;
};

// A new type named `name` whose fields are the fields of `base` (with all their rules)
// followed by `extra_fields` in order. An extra field whose name is already a field of
// `base` raises core::ValueError (it would silently replace the base field's rules);
// so does a repeated extra name. The new type is distinct from every other type, even
// one derived with the same arguments. `base` null: core::ValueError.
ModelTypePtr derive(std::string name, const ModelTypePtr& base, std::vector<Field> extra_fields,
                    std::string doc = {});

// A validated value of a model type: the field values in field order, as JSON.
class Instance {
public:
    const ModelTypePtr& type() const { return type_; }

    // The value of a field (core::KeyError for a name that is not a field).
    const Json& get(std::string_view name) const;
    // Validates `value` for that field and stores it (ValidationError when it does not
    // fit; core::KeyError for a name that is not a field).
    void set(std::string_view name, Json value);
    // Values in field order.
    const std::vector<Json>& values() const { return values_; }

    // JSON object with the fields in field order.
    Json to_json() const;
    // Compact one-line JSON text of to_json() (core::dumps).
    std::string to_json_text() const;

    // Same type (the same ModelType object) and equal values.
    friend bool operator==(const Instance& a, const Instance& b);

private:
    friend class ModelType;
    Instance(ModelTypePtr type, std::vector<Json> values) : type_(std::move(type)), values_(std::move(values)) {}
    ModelTypePtr type_;
    std::vector<Json> values_;
};

// ---- JSON Schema for structured output ----------------------------------------------

struct SchemaOptions {
    // Strict form: every property listed in "required", fields with a default made
    // nullable (so the producer can leave them to their default with null; validate
    // such output with ValidateOptions{.null_as_default = true}), no "default" keys.
    // Types holding a free-form mapping or an `any` field cannot be strict: asking for
    // it raises core::ValueError naming the field (see strict_schema_possible()).
    bool strict = true;
};

// {"type": "object", "title": name, "description": doc (when not empty),
//  "properties": {...}, "required": [...], "additionalProperties": false,
//  "$defs": {...} (nested model types, when any)}
// Properties carry "description", enumerations/literals as "enum", bounds as
// "minimum"/"maximum"/"exclusiveMinimum"/"exclusiveMaximum", text lengths as
// "minLength"/"maxLength", optional types as "anyOf" with {"type": "null"}, nested
// models as {"$ref": "#/$defs/<name>"}; the non-strict form also carries "default".
// Enumerations are written in place ({"type": "string", "enum": [...]}) and also listed
// under "$defs" by name ({"type": "string", "title": name, "description": doc, "enum":
// [...]}), which is where their documentation text reaches the reader.
Json json_schema(const ModelType& type, SchemaOptions options = {});
// False when the type (or a nested one) has a free-form mapping or an `any` field.
bool strict_schema_possible(const ModelType& type);

// ---- registry of named model types (filled by the host) -----------------------------
// Threads: any thread; every operation of the registry takes its lock. A registered type
//   is shared and never changed afterwards.

// Registers `type` under a dotted name such as "client_resources.signals.MySignal",
// replacing any earlier registration of that name. A null type records the name as
// present but empty (find_model_type gives null for it). Thread-safe.
void register_model_type(std::string dotted_name, ModelTypePtr type);
// The registered type, or null when the name is unknown (or registered empty).
ModelTypePtr find_model_type(std::string_view dotted_name);
// True when the name is registered (even empty).
bool is_model_type_registered(std::string_view dotted_name);
// True when some registered name is `module_path` + "." + a member name, i.e. the
// dotted module part of a path is known to the registry.
bool is_model_module_registered(std::string_view module_path);
// Registered names in ascending order.
std::vector<std::string> registered_model_type_names();
// Forgets every registration (tests).
void clear_model_types();

}  // namespace vendrask::core::typed
