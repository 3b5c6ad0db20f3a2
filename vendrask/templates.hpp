// Per-client YAML configuration: one folder per client under a templates root, one file
// per customisable part, read into typed records.
//
//     configure_template_manager("/srv/vendrask/templates", "acme");
//     auto triage = load_triage_config("acme");          // <root>/acme/triage_config.yaml
//     auto keywords = triage.get_keywords_text();
//
// Loading rules, common to every loader:
//   - `client` names the folder under the templates root; none means the default client
//     set by `configure_template_manager`. A client key that is empty, ".", "..",
//     absolute, holds "/", "\", a NUL or another control character, or begins or ends
//     with white space is refused with core::ValueError (a client key must never reach
//     outside the root, nor name a folder that looks like another).
//   - Every call returns a fresh record. The file's parsed form is cached by the file's
//     identity (device, inode, size, times), so repeated reads do not parse it again; an
//     edited or replaced file is parsed anew at its next read.
//   - A key written twice in a mapping takes its last value, in the typed fields and in
//     the mappings passed on unchanged alike.
//   - A missing file raises TemplateNotFoundError (a core::FileNotFoundError), except
//     for the scheduling, multi-agent and provider files, whose loaders return a record
//     of defaults instead.
//   - A file that is not valid YAML, or whose content has the wrong shape (a list where
//     a mapping is expected, a text where a number is expected, ...), raises
//     TemplateError (a core::ValueError) whose message names the file and the key.
//   - An empty file reads as an empty mapping, i.e. as a record of defaults.
//   - Unknown keys are ignored.
//
// The keys of every file, with a complete example client, are documented in
// docs/templates.md. Member names follow the file's keys; `template` is a C++ keyword,
// so that key is read into a member named `template_`.
//
// Process-wide state: the template manager (root and default client) and the parse cache.
// Loaders are synchronous and read from disk on the calling thread.
// Threads: any thread; the manager is read and replaced whole under a lock, and the cache
//   is guarded. Loaders called without a client read the default client at that moment.
#pragma once

#include "core/errors.hpp"
#include "core/json.hpp"
#include "vendrask/config/settings.hpp"
#include "vendrask/models.hpp"
#include "vendrask/multiagent/metadata.hpp"
#include "vendrask/templates/location.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vendrask::templates {

// ---------------------------------------------------------------------------------
// Errors

// A client's configuration file does not exist.
class TemplateNotFoundError : public core::FileNotFoundError {
public:
    TemplateNotFoundError(std::string message, std::filesystem::path path)
        : core::FileNotFoundError(std::move(message)), path_(std::move(path)) {}
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// A configuration file that cannot be read or parsed, or whose content has the wrong
// shape. The message names the file (and the key, when one is at fault).
class TemplateError : public core::ValueError {
public:
    TemplateError(std::string message, std::filesystem::path path, std::exception_ptr cause = nullptr)
        : core::ValueError(std::move(message), std::move(cause)), path_(std::move(path)) {}
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    std::filesystem::path path_;
};

// ---------------------------------------------------------------------------------
// The process-wide template manager

// Points every later loader call at `templates_root`, with `default_client` used when a
// loader is called without a client. Throws core::ValueError for an unsafe default
// client key (see the loading rules). The root need not exist yet.
void configure_template_manager(const std::filesystem::path& templates_root,
                                std::string_view default_client = "standard");

// The configured root ("." before any configuration) and default client ("standard").
std::filesystem::path get_templates_root();
std::string get_default_client();

// The folder of a client: <root>/<client> (client none: the default client). Throws
// core::ValueError for an unsafe client key.
std::filesystem::path get_client_dir(const std::optional<std::string>& client = std::nullopt);

// Back to the initial state ("." and "standard"). For tests.
void reset_template_manager();

// Throws core::ValueError when `client` cannot name a folder under the root: empty,
// ".", "..", absolute, holding "/", "\", a NUL or another control character, or
// beginning or ending with white space.
void validate_client_key(std::string_view client);

// ---------------------------------------------------------------------------------
// triage_config.yaml

struct RoutingRules {
    std::vector<std::string> priority_order;        // agent display names, first wins
    std::string default_agent;                      // where to go when nothing matches
    std::vector<std::string> deterministic_agents;  // route on a keyword match without asking
};

struct TriageConfig {
    // Routing keywords per target agent (display name -> keywords), in file order.
    std::vector<std::pair<std::string, std::vector<std::string>>> keywords;
    std::optional<std::string> custom_prompt;
    std::optional<std::string> custom_prompt_prefix;
    std::optional<std::string> custom_prompt_suffix;
    std::optional<RoutingRules> routing_rules;   // none when the file sets none

    // The keywords (one block per agent) followed by the routing rules, as text for the
    // triage prompt; empty text when the file sets neither.
    std::string get_keywords_text() const;
};

// ---------------------------------------------------------------------------------
// flow_config.yaml

struct FlowTopic {
    std::string name;
    std::string description;
    std::vector<std::string> keywords;
};

struct FlowConfig {
    std::string template_;          // key "template": the topic menu as free text
    std::vector<FlowTopic> topics;
    std::string keywords;           // key "keywords": free text

    // `template_` when set, else the numbered topic list.
    std::string get_flow_template() const;
    // `keywords` when set, else one line per topic with keywords.
    std::string get_flow_keywords() const;
};

// ---------------------------------------------------------------------------------
// interview_config.yaml

struct InterviewConfig {
    // The questions as text: key "questions" (a list, numbered here, or a text).
    std::string interview_questions;
};

// ---------------------------------------------------------------------------------
// answer_config.yaml

struct ContextDefaults {
    core::Json values = core::Json::object();        // field name -> value to assume
    std::optional<std::string> announce_template;    // line that announces an assumed value
};

struct AnswerConfig {
    std::string template_;                          // key "template"
    std::optional<ContextDefaults> context_defaults;

    std::string get_answer_template() const { return template_; }
};

// ---------------------------------------------------------------------------------
// confirmation_config.yaml

struct ConfirmationConfig {
    std::string about;
    std::string template_;   // key "template"
    std::string format;
};

// ---------------------------------------------------------------------------------
// usage_config.yaml

struct FaqEntry {
    std::string question;
    std::string answer;
};

struct UsageConfig {
    std::string description;
    // Key "contact_channels": a mapping channel -> text (or a list of texts).
    std::vector<std::pair<std::string, std::string>> contact_channels;
    std::vector<FaqEntry> faq;
    std::string how_to_order;
    std::string system_context;
    std::string instructions;

    std::string get_contact_channels_text() const;   // "- Canal: valor" lines
    std::string get_faq_text() const;                // "P: ...\nR: ..." blocks
};

// ---------------------------------------------------------------------------------
// knowledge_config.yaml

struct RagConfig {
    int max_results = 3;                 // passages returned per search (>= 1)
    double similarity_threshold = 0.0;   // 0..1: minimum score relative to the best hit
};

// A document the knowledge agent may search: a UTF-8 text file inside the client's
// folder (`path` relative to it; ".." and absolute paths are refused when loading).
struct KnowledgeDocument {
    std::string path;
    std::string title;         // defaults to the file name
    std::string description;

    bool operator==(const KnowledgeDocument&) const = default;
};

struct KnowledgeConfig {
    std::string about;
    std::string template_;     // key "template"
    std::string format;
    std::string instructions;
    std::optional<RagConfig> rag_config;
    // Key "embeddings_path": a folder inside the client's folder whose *.txt and *.md
    // files are searched too (the search index is built from the text, no embeddings
    // service is needed). Empty when not set.
    std::string embeddings_path;
    std::vector<KnowledgeDocument> documents;

    // One line per document ("- title: description"), plus the folder when set.
    std::string get_data_source_description() const;
    // True when there is anything to search: documents or an embeddings_path.
    bool has_documents() const;
};

// ---------------------------------------------------------------------------------
// feedback_config.yaml

struct TicketTypeConfig {
    std::string name;
    std::string description;
};

struct FeedbackConfig {
    std::string protocol_prefix = "TKT";
    // Key "email": brand_color, brand_name, sla_message (and any other e-mail setting),
    // passed on unchanged. An empty mapping when the file sets none.
    core::Json email = core::Json::object();
    std::optional<std::vector<TicketTypeConfig>> ticket_types;
    std::string instructions;

    // The ticket type names in file order, or none when the file lists none.
    std::optional<std::vector<std::string>> get_ticket_type_names() const;
};

// ---------------------------------------------------------------------------------
// scheduling_config.yaml (defaults when missing)

struct SchedulingConfig {
    std::string about;
    std::string template_;   // key "template"
    std::string format;
    bool allow_create = true;
    bool allow_reschedule = true;
    bool allow_cancel = true;
    std::vector<Location> locations;
};

// ---------------------------------------------------------------------------------
// escalation_config.yaml

struct EscalationConfig {
    std::optional<core::Json> business_hours;          // passed on unchanged
    core::Json priority = core::Json::object();        // "urgent" / "high": keyword lists
    core::Json triggers = core::Json::object();        // explicit_request, frustration, ...
    std::optional<core::Json> channels;                // phone / email / whatsapp mappings
    std::string instructions;
};

// ---------------------------------------------------------------------------------
// multiagent_config.yaml (defaults when missing)

struct MultiAgentEntry {
    bool exposed_to_user = true;
    std::vector<std::string> can_call;
    std::optional<std::string> output_schema;
    std::vector<std::string> builtin_tools;
};

struct MultiAgentConfig {
    std::string network_type = "sequential";   // "sequential" or "parallel"
    // Declared agents in file order (key "agents": name -> entry).
    std::vector<std::pair<std::string, MultiAgentEntry>> agents;
    std::vector<std::string> fanout;
    std::optional<std::string> coordinator;
    double parallel_timeout_s = 30.0;
    int parallel_max_concurrency = 4;
    bool parallel_partial_ok = false;
    std::optional<int> parallel_per_agent_hopcap;

    // The entry of a declared agent, or nullptr.
    MultiAgentEntry* find_agent(std::string_view name);
    const MultiAgentEntry* find_agent(std::string_view name) const;

    // The declared agents as AgentMetadata records, in file order, reflecting the
    // entries as they stand now (exposed_to_user included).
    multiagent::metadata::AgentMetadataRegistry to_metadata_registry() const;
};

// ---------------------------------------------------------------------------------
// onboarding_config.yaml

struct OnboardingFieldConfig {
    std::string name;
    std::string prompt;
    int priority = 0;
};

struct OnboardingConfig {
    std::vector<OnboardingFieldConfig> required_fields;
};

// ---------------------------------------------------------------------------------
// style_config.yaml

struct AgentStyleConfig {
    std::string tone;
    std::string language_style;
    std::string response_length;
    std::string custom_rules;
};

struct StyleConfig {
    AgentStyleConfig global_style;   // key "global" (always present; empty fields by default)
    // Key "agents": role key -> style, in file order.
    std::vector<std::pair<std::string, AgentStyleConfig>> agents;
};

// ---------------------------------------------------------------------------------
// provider_config.yaml (defaults when missing)

// One agent's provider setting. API keys are never written in the file: `api_key_env`
// names the environment variable holding the key (default: <PROVIDER>_API_KEY).
struct ProviderEntry {
    std::string provider;                   // "openai", "azure", or a custom provider name
    std::string model;
    std::optional<std::string> base_url;
    std::optional<std::string> api_key_env;
};

struct ProviderFileConfig {
    // Key "agent_models": role key -> model name; none when the file sets none.
    std::optional<std::vector<std::pair<std::string, std::string>>> agent_models;
    // Key "agent_providers": role key -> provider setting, in file order.
    std::vector<std::pair<std::string, ProviderEntry>> agent_providers;

    // The provider settings as ProviderConfig records, in file order (empty when the file
    // sets none). The key itself never comes from the file: get_api_key() reads the
    // variable named by api_key_env, else <PROVIDER>_API_KEY.
    std::vector<std::pair<std::string, config::settings::ProviderConfig>> to_provider_configs() const;
};

// ---------------------------------------------------------------------------------
// Loaders: <root>/<client>/<name>.yaml

TriageConfig load_triage_config(const std::optional<std::string>& client = std::nullopt);
FlowConfig load_flow_config(const std::optional<std::string>& client = std::nullopt);
InterviewConfig load_interview_config(const std::optional<std::string>& client = std::nullopt);
AnswerConfig load_answer_config(const std::optional<std::string>& client = std::nullopt);
KnowledgeConfig load_knowledge_config(const std::optional<std::string>& client = std::nullopt);
ConfirmationConfig load_confirmation_config(const std::optional<std::string>& client = std::nullopt);
UsageConfig load_usage_config(const std::optional<std::string>& client = std::nullopt);
FeedbackConfig load_feedback_config(const std::optional<std::string>& client = std::nullopt);
SchedulingConfig load_scheduling_config(const std::optional<std::string>& client = std::nullopt);
EscalationConfig load_escalation_config(const std::optional<std::string>& client = std::nullopt);
MultiAgentConfig load_multiagent_config(const std::optional<std::string>& client = std::nullopt);
OnboardingConfig load_onboarding_config(const std::optional<std::string>& client = std::nullopt);
StyleConfig load_style_config(const std::optional<std::string>& client = std::nullopt);
ProviderFileConfig load_provider_config(const std::optional<std::string>& client = std::nullopt);
// access_config.yaml, read with models::AccessConfig::from_json (its layout is documented
// there); a shape error becomes a TemplateError naming the file.
models::AccessConfig load_access_config(const std::optional<std::string>& client = std::nullopt);

// The file names, for tools that edit a client's folder.
inline constexpr std::string_view TRIAGE_CONFIG_FILE = "triage_config.yaml";
inline constexpr std::string_view FLOW_CONFIG_FILE = "flow_config.yaml";
inline constexpr std::string_view INTERVIEW_CONFIG_FILE = "interview_config.yaml";
inline constexpr std::string_view ANSWER_CONFIG_FILE = "answer_config.yaml";
inline constexpr std::string_view KNOWLEDGE_CONFIG_FILE = "knowledge_config.yaml";
inline constexpr std::string_view CONFIRMATION_CONFIG_FILE = "confirmation_config.yaml";
inline constexpr std::string_view USAGE_CONFIG_FILE = "usage_config.yaml";
inline constexpr std::string_view FEEDBACK_CONFIG_FILE = "feedback_config.yaml";
inline constexpr std::string_view SCHEDULING_CONFIG_FILE = "scheduling_config.yaml";
inline constexpr std::string_view ESCALATION_CONFIG_FILE = "escalation_config.yaml";
inline constexpr std::string_view MULTIAGENT_CONFIG_FILE = "multiagent_config.yaml";
inline constexpr std::string_view ONBOARDING_CONFIG_FILE = "onboarding_config.yaml";
inline constexpr std::string_view STYLE_CONFIG_FILE = "style_config.yaml";
inline constexpr std::string_view PROVIDER_CONFIG_FILE = "provider_config.yaml";
inline constexpr std::string_view ACCESS_CONFIG_FILE = "access_config.yaml";
inline constexpr std::string_view GUARDRAILS_CONFIG_FILE = "guardrails_config.yaml";

// Reads <root>/<client>/<file> as JSON (mappings keep their order; scalars that look
// like numbers or booleans become numbers and booleans unless quoted). Missing file:
// TemplateNotFoundError; malformed: TemplateError. The building block of every loader.
core::Json load_client_yaml(std::string_view file, const std::optional<std::string>& client = std::nullopt);

}  // namespace vendrask::templates
