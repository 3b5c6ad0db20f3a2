/*
 * Ties five agent result structs to the typed models that check them, and converts results between
 * JSON, validated instance and plain struct. Incoming data passes model_type()'s validation first
 * and only then from_instance, which reads the fields by name and relies on that validation having
 * run. Outgoing data goes through to_json, on which both the text export and to_instance are
 * built. Field names are therefore repeated in model_type, from_instance and to_json, and the
 * three have to change together. The model types and the topic enumeration are function-local
 * statics, built on first use and shared from then on.
 */
#include "vendrask/models/outputs.hpp"

#include "core/pytext.hpp"

#include <algorithm>

namespace vendrask::models::outputs {

using core::Json;
using core::typed::Field;
using core::typed::FieldType;
using core::typed::Instance;
using core::typed::ModelType;
using core::typed::ModelTypePtr;

namespace {

// Used as a default_factory by the list fields below; every call builds a new array, so the
// defaults of two outputs share no state.
Json empty_list() { return Json::array(); }
Json empty_mapping() { return Json::object(); }

// Copies a JSON array of texts into a vector, keeping order and duplicates; an empty array gives
// an empty vector. Element types are not tested here: the callers pass fields declared as
// list_of(text), so validation has already refused something like [1].
std::vector<std::string> texts(const Json& value) {
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
        out.push_back(item.get<std::string>());
    }
    return out;
}

}  // namespace

// ---- FlowTopic ---------------------------------------------------------------------

const std::vector<FlowTopic>& FlowTopic::members() {
    // A new member has to be added here as well as in value() and enumeration(): from_value
    // searches only this list, so a member left out of it could not be looked up by its text.
    static const std::vector<FlowTopic> all{FlowTopic::GENERIC, FlowTopic::CUSTOM};
    return all;
}

std::string_view FlowTopic::value() const {
    // Everything that is not GENERIC reads as "custom", so a third member needs its own branch
    // here before it has a text of its own.
    return member_ == GENERIC ? "generic" : "custom";
}

const core::typed::Enumeration& FlowTopic::enumeration() {
    // These texts must equal the ones value() returns. Validation accepts a topic by this list,
    // and FlowOutput::from_instance then looks the accepted text up through from_value and expects
    // to find it.
    static const core::typed::Enumeration topic{
        .name = "FlowTopic", .values = {"generic", "custom"}, .doc = "Enumeration of available flow topics."};
    return topic;
}

std::optional<FlowTopic> FlowTopic::from_value(std::string_view value) {
    // The comparison is exact and case-sensitive, so "Generic" and "" match no member and fall
    // through to nullopt. Tolerant matching is left to from_label.
    for (FlowTopic member : members()) {
        if (member.value() == value) {
            return member;
        }
    }
    return std::nullopt;
}

FlowTopic FlowTopic::from_label(std::string_view label) {
    std::string normalized = core::pytext::lower(label);
    // Only blanks and hyphens are replaced and nothing is trimmed: "Flow-Topic A" goes from
    // "flow-topic a" to "flow_topic_a", while " generic" becomes "_generic" and no longer matches.
    std::replace(normalized.begin(), normalized.end(), ' ', '_');
    std::replace(normalized.begin(), normalized.end(), '-', '_');
    // The fallback hides the difference between a label that said "custom" and one that matched
    // nothing; a caller that needs to know should use from_value.
    return from_value(normalized).value_or(FlowTopic::CUSTOM);
}

// ---- FlowOutput --------------------------------------------------------------------

const ModelTypePtr& FlowOutput::model_type() {
    // A field with neither default_value nor default_factory is required, which here is topic
    // alone. Initialisation of the static happens once even with concurrent first calls, and
    // callers get a reference to the same pointer.
    static const ModelTypePtr type = ModelType::create(
        "FlowOutput",
        {
            {.name = "topic",
             .type = FieldType::enumeration(FlowTopic::enumeration()),
             .description = "O tópico identificado para o fluxo de atendimento."},
            {.name = "confidence",
             .type = FieldType::number(),
             .default_value = 0.0,
             .description = "Nível de confiança na classificação do tópico (0-1).",
             .ge = 0.0,
             .le = 1.0},
            {.name = "reasoning",
             .type = FieldType::text(),
             .default_value = "",
             .description = "Explicação do raciocínio para a classificação."},
        },
        "Output model for the Flow Agent.");
    return type;
}

FlowOutput FlowOutput::from_instance(const Instance& instance) {
    // The dereference needs an instance validated against this model type: from_value gives
    // nullopt for a text outside the enumeration, and dereferencing that is undefined behaviour.
    return FlowOutput{
        .topic = *FlowTopic::from_value(instance.get("topic").get<std::string>()),
        .confidence = instance.get("confidence").get<double>(),
        .reasoning = instance.get("reasoning").get<std::string>(),
    };
}

Json FlowOutput::to_json() const {
    Json out = Json::object();
    // value() returns a view, so it is turned into a std::string for the JSON value to hold.
    out["topic"] = std::string(topic.value());
    out["confidence"] = confidence;
    out["reasoning"] = reasoning;
    return out;
}

// ---- InterviewOutput ---------------------------------------------------------------

const ModelTypePtr& InterviewOutput::model_type() {
    // Only topic is required. answers_collected is a free mapping whose keys are not known in
    // advance, and for that reason this model cannot be offered as a strict schema.
    static const ModelTypePtr type = ModelType::create(
        "InterviewOutput",
        {
            {.name = "topic", .type = FieldType::text(), .description = "O tópico sendo entrevistado."},
            {.name = "questions_asked",
             .type = FieldType::list_of(FieldType::text()),
             .default_factory = empty_list,
             .description = "Lista de perguntas já realizadas."},
            {.name = "answers_collected",
             .type = FieldType::mapping(),
             .default_factory = empty_mapping,
             .description = "Respostas coletadas do usuário."},
            {.name = "is_complete",
             .type = FieldType::boolean(),
             .default_value = false,
             .description = "Se a entrevista foi completada."},
            {.name = "missing_info",
             .type = FieldType::list_of(FieldType::text()),
             .default_factory = empty_list,
             .description = "Informações ainda faltando."},
        },
        "Output model for the Interview Agent.");
    return type;
}

InterviewOutput InterviewOutput::from_instance(const Instance& instance) {
    // The two text lists are unpacked into vectors, but answers_collected stays JSON because its
    // values may be of any kind, such as a list next to an object.
    return InterviewOutput{
        .topic = instance.get("topic").get<std::string>(),
        .questions_asked = texts(instance.get("questions_asked")),
        .answers_collected = instance.get("answers_collected"),
        .is_complete = instance.get("is_complete").get<bool>(),
        .missing_info = texts(instance.get("missing_info")),
    };
}

Json InterviewOutput::to_json() const {
    // Fields still at their defaults are written too, so an output with only a topic exports empty
    // lists, an empty object and false instead of leaving keys out.
    Json out = Json::object();
    out["topic"] = topic;
    out["questions_asked"] = questions_asked;
    out["answers_collected"] = answers_collected;
    out["is_complete"] = is_complete;
    out["missing_info"] = missing_info;
    return out;
}

// ---- KnowledgeToolResult -----------------------------------------------------------

const ModelTypePtr& KnowledgeToolResult::model_type() {
    // Unlike the confidence of FlowOutput, this one declares neither ge nor le, so 1.5 and -2.0
    // both pass validation.
    static const ModelTypePtr type = ModelType::create(
        "KnowledgeToolResult",
        {
            {.name = "answer",
             .type = FieldType::text(),
             .description = "Resposta sintetizada usando o contexto recuperado."},
            {.name = "context",
             .type = FieldType::text(),
             .description = "Trechos dos documentos utilizados para resposta."},
            {.name = "sources",
             .type = FieldType::list_of(FieldType::text()),
             .default_factory = empty_list,
             .description = "Documentos consultados."},
            {.name = "confidence",
             .type = FieldType::number(),
             .default_value = 0.0,
             .description = "Confiança média estimada a partir da similaridade dos trechos."},
        },
        "Output model for Knowledge Agent RAG tool.");
    return type;
}

KnowledgeToolResult KnowledgeToolResult::from_instance(const Instance& instance) {
    // No fallback is needed for sources or confidence: validation has already put in their
    // defaults when the input left them out.
    return KnowledgeToolResult{
        .answer = instance.get("answer").get<std::string>(),
        .context = instance.get("context").get<std::string>(),
        .sources = texts(instance.get("sources")),
        .confidence = instance.get("confidence").get<double>(),
    };
}

Json KnowledgeToolResult::to_json() const {
    Json out = Json::object();
    out["answer"] = answer;
    out["context"] = context;
    out["sources"] = sources;
    out["confidence"] = confidence;
    return out;
}

// ---- GuardrailValidationOutput -----------------------------------------------------

const ModelTypePtr& GuardrailValidationOutput::model_type() {
    // Neither field has a default, so a decision without its reasoning is a validation error. The
    // false that the struct gives is_in_scope applies only to objects built directly in C++.
    static const ModelTypePtr type = ModelType::create(
        "GuardrailValidationOutput",
        {
            {.name = "is_in_scope",
             .type = FieldType::boolean(),
             .description = "Se a mensagem está dentro do escopo do agente."},
            {.name = "reasoning",
             .type = FieldType::text(),
             .description = "Explicação do raciocínio para a decisão."},
        },
        "Output model for guardrail validation.");
    return type;
}

GuardrailValidationOutput GuardrailValidationOutput::from_instance(const Instance& instance) {
    return GuardrailValidationOutput{
        .is_in_scope = instance.get("is_in_scope").get<bool>(),
        .reasoning = instance.get("reasoning").get<std::string>(),
    };
}

Json GuardrailValidationOutput::to_json() const {
    Json out = Json::object();
    out["is_in_scope"] = is_in_scope;
    out["reasoning"] = reasoning;
    return out;
}

// ---- AnswerOutput ------------------------------------------------------------------

const ModelTypePtr& AnswerOutput::model_type() {
    // The explicit null default lets a missing follow_up_reason and one given as null validate to
    // the same value. No rule links it to follow_up_needed: true without a reason is accepted, and
    // so is a reason with false.
    static const ModelTypePtr type = ModelType::create(
        "AnswerOutput",
        {
            {.name = "response",
             .type = FieldType::text(),
             .description = "Resposta final sintetizada para o usuário."},
            {.name = "sources_used",
             .type = FieldType::list_of(FieldType::text()),
             .default_factory = empty_list,
             .description = "Fontes utilizadas para compor a resposta."},
            {.name = "follow_up_needed",
             .type = FieldType::boolean(),
             .default_value = false,
             .description = "Se é necessário acompanhamento adicional."},
            {.name = "follow_up_reason",
             .type = FieldType::optional(FieldType::text()),
             .default_value = Json(nullptr),
             .description = "Razão para o acompanhamento, se necessário."},
        },
        "Output model for the Answer Agent.");
    return type;
}

AnswerOutput AnswerOutput::from_instance(const Instance& instance) {
    // Null has to be tested before the text is read, since an optional field validates with
    // either.
    const Json& reason = instance.get("follow_up_reason");
    return AnswerOutput{
        .response = instance.get("response").get<std::string>(),
        .sources_used = texts(instance.get("sources_used")),
        .follow_up_needed = instance.get("follow_up_needed").get<bool>(),
        .follow_up_reason = reason.is_null() ? std::nullopt : std::optional<std::string>(reason.get<std::string>()),
    };
}

Json AnswerOutput::to_json() const {
    Json out = Json::object();
    out["response"] = response;
    out["sources_used"] = sources_used;
    out["follow_up_needed"] = follow_up_needed;
    // An absent reason is exported as null so that the key is still there, and validation turns it
    // back into nullopt. Both branches are spelled as Json to give the conditional one common
    // type.
    out["follow_up_reason"] = follow_up_reason ? Json(*follow_up_reason) : Json(nullptr);
    return out;
}

// ---- the operations every model shares ---------------------------------------------

#define VENDRASK_OUTPUT_MODEL_COMMON(Model)                                                   \
    Model Model::validate(const Json& value) { return from_instance(model_type()->validate(value)); } \
    Model Model::validate_json(std::string_view text) {                                        \
        return from_instance(model_type()->validate_json(text));                               \
    }                                                                                          \
    std::string Model::to_json_text() const { return core::dumps(to_json()); }                   \
    Instance Model::to_instance() const { return model_type()->validate(to_json()); }

VENDRASK_OUTPUT_MODEL_COMMON(FlowOutput)
VENDRASK_OUTPUT_MODEL_COMMON(InterviewOutput)
VENDRASK_OUTPUT_MODEL_COMMON(KnowledgeToolResult)
VENDRASK_OUTPUT_MODEL_COMMON(GuardrailValidationOutput)
VENDRASK_OUTPUT_MODEL_COMMON(AnswerOutput)

#undef VENDRASK_OUTPUT_MODEL_COMMON

}  // namespace vendrask::models::outputs
