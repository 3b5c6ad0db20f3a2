/*
 * Turns one client's YAML files into typed records and renders parts of those records as prompt
 * text. A typed loader asks the process-wide manager for the file path, wraps the parsed document
 * in a YamlValue, then copies keys into a fresh record, calling `fail` on the value at fault so
 * that the error points at its place in the file. Three loaders go through open_optional_doc and
 * fall back to defaults when the file is missing; the other typed loaders let that error through.
 * The text getters work only on the record they belong to, so they can be called after the file or
 * the manager has changed. The manager should be configured before the first load, since the path
 * is resolved inside each call.
 */
#include "vendrask/templates.hpp"

#include "core/pytext.hpp"
#include "vendrask/templates/manager.hpp"
#include "vendrask/templates/yaml_reader.hpp"

#include <cmath>
#include <limits>
#include <memory>

namespace vendrask::templates {

namespace fs = std::filesystem;
using detail::YamlValue;

// ---------------------------------------------------------------------------------
// Manager

void configure_template_manager(const fs::path& templates_root, std::string_view default_client) {
    // The manager is built completely before it is handed over, so root and default client change
    // together. If building it throws, the set call is not reached and the previous manager stays
    // in force.
    manager::set_template_manager(manager::TemplateManager(templates_root, std::string(default_client)));
}

// Returned by value from whichever manager is current at the call. Reading the root here and the
// default client with a second call can straddle a reconfiguration in between; get_client_dir
// resolves both in one step.
fs::path get_templates_root() { return manager::get_template_manager().templates_root(); }
std::string get_default_client() { return manager::get_template_manager().default_client(); }

fs::path get_client_dir(const std::optional<std::string>& client) {
    return manager::get_template_manager().client_dir(client);
}

// A default-constructed manager supplies the initial root and client, so those two values are not
// repeated here.
void reset_template_manager() { manager::set_template_manager(manager::TemplateManager()); }

void validate_client_key(std::string_view client) { manager::validate_client_key(client); }

// Goes straight to the JSON reader and does not pass through open_doc, so open_doc's check for a
// top-level mapping is not part of this path. Callers that index by key should check the shape
// themselves.
core::Json load_client_yaml(std::string_view file, const std::optional<std::string>& client) {
    return manager::read_yaml_file(manager::get_template_manager().file_path(file, client));
}

namespace {

// The document of a client's file as a value (its top level must be a mapping; an
// empty document reads as an empty mapping).
YamlValue open_doc(std::string_view file, const std::optional<std::string>& client) {
    // The path is resolved once and shared with the document, so the file that is read and the
    // file named in errors are the same even if the manager is replaced meanwhile.
    auto path = std::make_shared<const fs::path>(manager::get_template_manager().file_path(file, client));
    YamlValue doc(detail::parse_yaml_file(*path), path);
    // An empty document is not present and must pass this test: lookups on it then yield absent
    // values, which the loaders turn into defaults. A top-level list or plain text is refused.
    if (doc.present() && !doc.is_map()) doc.fail("must be a mapping of settings");
    return doc;
}

// Like open_doc, but a missing file gives an empty document.
std::optional<YamlValue> open_optional_doc(std::string_view file, const std::optional<std::string>& client) {
    // Only the missing-file error becomes nullopt. A file that exists but is malformed, or an
    // unsafe client key, still throws, so a broken file is not mistaken for an absent one. An
    // empty file gives an engaged optional holding an absent value.
    try {
        return open_doc(file, client);
    } catch (const TemplateNotFoundError&) {
        return std::nullopt;
    }
}

// A text that may be written as a list of items (each becomes a "- " line).
std::string text_or_lines(const YamlValue& v) {
    // The list [a, b] becomes "- a\n- b", while a plain text is returned without a dash. Testing
    // `out` for emptiness is enough to place the line breaks, because even an empty item leaves "-
    // " behind.
    if (v.is_list()) {
        std::string out;
        for (const auto& line : v.text_list()) {
            if (!out.empty()) out += "\n";
            out += "- " + line;
        }
        return out;
    }
    return v.text();
}

// Puts `sep` between items only: no items give empty text and one item is returned as it is. Empty
// items are kept, so {"a", "", "b"} with ", " gives "a, , b"; callers that want them dropped must
// filter first.
std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------
// Triage

std::string TriageConfig::get_keywords_text() const {
    // Agents without keywords are skipped, so they leave no dangling "- name: " line. For example,
    // Vendas with [preço, comprar] and Suporte with [] yield the single line "- Vendas: preço,
    // comprar".
    std::vector<std::string> blocks;
    for (const auto& [agent, words] : keywords) {
        if (words.empty()) continue;
        blocks.push_back("- " + agent + ": " + join(words, ", "));
    }
    std::string text = join(blocks, "\n");
    // Each rule is written only if its own field is filled. The priority list is joined with " >
    // ", so {"A", "B"} reads "A > B" and the order in the file carries the meaning.
    if (routing_rules) {
        std::vector<std::string> rules;
        if (!routing_rules->priority_order.empty()) {
            rules.push_back("- Ordem de prioridade quando mais de um agente se aplica: " +
                            join(routing_rules->priority_order, " > "));
        }
        if (!routing_rules->deterministic_agents.empty()) {
            rules.push_back("- Encaminhe diretamente, sem perguntas, quando houver palavra-chave de: " +
                            join(routing_rules->deterministic_agents, ", "));
        }
        if (!routing_rules->default_agent.empty()) {
            rules.push_back("- Quando nada se aplicar, encaminhe para: " + routing_rules->default_agent);
        }
        // The heading is added only when at least one rule was produced, so a routing_rules
        // section with all fields empty adds nothing. The blank line separates it from the
        // keywords and is left out when there are none, which keeps the text from starting with
        // empty lines.
        if (!rules.empty()) {
            if (!text.empty()) text += "\n\n";
            text += "Regras de roteamento:\n" + join(rules, "\n");
        }
    }
    return text;
}

// Keywords go into a vector of pairs, not a map, because get_keywords_text prints the agents in
// file order. An agent with an empty list is still stored here and is dropped only when the text
// is rendered.
TriageConfig load_triage_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(TRIAGE_CONFIG_FILE, client);
    TriageConfig cfg;
    for (auto& [agent, words] : doc.get("keywords").entries()) {
        cfg.keywords.emplace_back(agent, words.text_list());
    }
    // The three prompt texts stay optional so that a caller can tell a key that is not set from
    // one that holds a text.
    cfg.custom_prompt = doc.get("custom_prompt").optional_text();
    cfg.custom_prompt_prefix = doc.get("custom_prompt_prefix").optional_text();
    cfg.custom_prompt_suffix = doc.get("custom_prompt_suffix").optional_text();
    YamlValue rules = doc.get("routing_rules");
    // Without this test a file that has no routing_rules would produce an engaged but empty
    // record, and callers could no longer see that none were set.
    if (rules.present()) {
        RoutingRules r;
        r.priority_order = rules.get("priority_order").text_list();
        r.default_agent = rules.get("default_agent").text();
        r.deterministic_agents = rules.get("deterministic_agents").text_list();
        cfg.routing_rules = std::move(r);
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Flow

std::string FlowConfig::get_flow_template() const {
    // Free text wins outright; the topics are not appended to it. Otherwise topics are numbered
    // from 1, as in "1. Entrega — prazos e taxas", and the dash is left out when there is no
    // description.
    if (!template_.empty()) return template_;
    std::vector<std::string> lines;
    int n = 0;
    for (const auto& topic : topics) {
        std::string line = std::to_string(++n) + ". " + topic.name;
        if (!topic.description.empty()) line += " — " + topic.description;
        lines.push_back(std::move(line));
    }
    return join(lines, "\n");
}

std::string FlowConfig::get_flow_keywords() const {
    // Same precedence as get_flow_template, but decided separately: a file may set the menu as
    // free text and still have its keywords derived from the topics. Topics without keywords are
    // skipped here although they keep their number in the menu.
    if (!keywords.empty()) return keywords;
    std::vector<std::string> lines;
    for (const auto& topic : topics) {
        if (topic.keywords.empty()) continue;
        lines.push_back("- " + topic.name + ": " + join(topic.keywords, ", "));
    }
    return join(lines, "\n");
}

FlowConfig load_flow_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(FLOW_CONFIG_FILE, client);
    FlowConfig cfg;
    cfg.template_ = doc.get("template").text();
    // Written as a list, the keywords are turned into "- " lines at load time, so
    // get_flow_keywords sees non-empty text and does not fall back to the topics' own keywords.
    cfg.keywords = text_or_lines(doc.get("keywords"));
    for (const auto& item : doc.get("topics").items()) {
        FlowTopic topic;
        // A topic may be a bare text, which serves as its name and leaves description and keywords
        // empty. The name test below covers both forms and fails on the item itself, so the
        // message points at the topic concerned.
        if (item.is_scalar()) {
            topic.name = item.text();
        } else {
            topic.name = item.get("name").text();
            topic.description = item.get("description").text();
            topic.keywords = item.get("keywords").text_list();
        }
        if (topic.name.empty()) item.fail("must have a name");
        cfg.topics.push_back(std::move(topic));
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Interview

InterviewConfig load_interview_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(INTERVIEW_CONFIG_FILE, client);
    InterviewConfig cfg;
    YamlValue questions = doc.get("questions");
    // A list is numbered here instead of going through text_or_lines, so [Nome?, Cidade?] becomes
    // "1. Nome?\n2. Cidade?". A text is taken as written, with whatever numbering it already has.
    if (questions.is_list()) {
        std::vector<std::string> lines;
        int n = 0;
        for (const auto& q : questions.text_list()) lines.push_back(std::to_string(++n) + ". " + q);
        cfg.interview_questions = join(lines, "\n");
    } else {
        cfg.interview_questions = questions.text();
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Answer

AnswerConfig load_answer_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(ANSWER_CONFIG_FILE, client);
    AnswerConfig cfg;
    cfg.template_ = doc.get("template").text();
    YamlValue defaults = doc.get("context_defaults");
    // The section stays none when absent. When it is present without 'values', the record keeps
    // its empty JSON object, so users of `values` can expect an object in either case.
    if (defaults.present()) {
        if (!defaults.is_map()) defaults.fail("must be a mapping with 'values' and 'announce_template'");
        ContextDefaults cd;
        YamlValue values = defaults.get("values");
        if (values.present()) {
            if (!values.is_map()) values.fail("must be a mapping of field name to value");
            cd.values = values.json();
        }
        cd.announce_template = defaults.get("announce_template").optional_text();
        cfg.context_defaults = std::move(cd);
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Confirmation

ConfirmationConfig load_confirmation_config(const std::optional<std::string>& client) {
    // Nothing is required here: an absent key reads as empty text, so an empty file gives a record
    // with all fields empty.
    YamlValue doc = open_doc(CONFIRMATION_CONFIG_FILE, client);
    ConfirmationConfig cfg;
    cfg.about = doc.get("about").text();
    cfg.template_ = doc.get("template").text();
    cfg.format = doc.get("format").text();
    return cfg;
}

// ---------------------------------------------------------------------------------
// Usage

std::string UsageConfig::get_contact_channels_text() const {
    std::vector<std::string> lines;
    for (const auto& [channel, value] : contact_channels) lines.push_back("- " + channel + ": " + value);
    return join(lines, "\n");
}

// Blocks are separated by a blank line, which keeps a question and its answer visibly together. An
// empty answer still gets its "R: " line, since the loader insists only on the question.
std::string UsageConfig::get_faq_text() const {
    std::vector<std::string> blocks;
    for (const auto& entry : faq) blocks.push_back("P: " + entry.question + "\nR: " + entry.answer);
    return join(blocks, "\n\n");
}

UsageConfig load_usage_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(USAGE_CONFIG_FILE, client);
    UsageConfig cfg;
    cfg.description = doc.get("description").text();
    YamlValue channels = doc.get("contact_channels");
    // Three layouts end up as the same list of pairs: a list of channel/value mappings, a list of
    // bare texts labelled "Contato", and a mapping from channel to value. In the last, a list of
    // values is folded into one text, so telefone: [111, 222] becomes the pair telefone and "111,
    // 222". File order is kept in all three.
    if (channels.is_list()) {
        for (const auto& item : channels.items()) {
            if (item.is_map()) {
                cfg.contact_channels.emplace_back(item.get("channel").text(), item.get("value").text());
            } else {
                cfg.contact_channels.emplace_back("Contato", item.text());
            }
        }
    } else {
        for (const auto& [name, value] : channels.entries()) {
            cfg.contact_channels.emplace_back(name, value.is_list() ? join(value.text_list(), ", ") : value.text());
        }
    }
    for (const auto& item : doc.get("faq").items()) {
        FaqEntry entry{item.get("question").text(), item.get("answer").text()};
        if (entry.question.empty()) item.fail("must have a question");
        cfg.faq.push_back(std::move(entry));
    }
    cfg.how_to_order = doc.get("how_to_order").text();
    cfg.system_context = doc.get("system_context").text();
    cfg.instructions = text_or_lines(doc.get("instructions"));
    return cfg;
}

// ---------------------------------------------------------------------------------
// Knowledge

std::string KnowledgeConfig::get_data_source_description() const {
    // The folder line comes after the documents and names only the folder, not the files in it.
    // The result is empty exactly when has_documents() is false, as each document and the folder
    // add a non-empty line; keep the two conditions in step.
    std::vector<std::string> lines;
    for (const auto& doc : documents) {
        std::string line = "- " + doc.title;
        if (!doc.description.empty()) line += ": " + doc.description;
        lines.push_back(std::move(line));
    }
    if (!embeddings_path.empty()) lines.push_back("- Documentos da pasta " + embeddings_path);
    return join(lines, "\n");
}

bool KnowledgeConfig::has_documents() const { return !documents.empty() || !embeddings_path.empty(); }

namespace {

// A document path must be relative and stay below the client's folder.
void check_relative_path(const YamlValue& where, const std::string& path) {
    if (path.empty()) where.fail("must not be empty");
    // Operating system calls take NUL-terminated paths, so anything after a NUL would be cut off
    // and the file opened would differ from the path checked here.
    if (path.find('\0') != std::string::npos) where.fail("must not hold a NUL character");
    fs::path p(path);
    // is_absolute() alone is not enough on Windows: "C:notes.txt" has a root name and "\notes.txt"
    // a root directory, yet neither counts as absolute, and both would escape the client's folder
    // when joined to it.
    if (p.is_absolute() || p.has_root_name() || p.has_root_directory()) {
        where.fail("must be a path relative to the client's folder");
    }
    // Compares whole path components. "docs/../a.txt" is refused even though it would end up
    // inside the folder, while a name such as "notes..txt" passes because the dots are only part
    // of it.
    for (const auto& part : p) {
        if (part == "..") where.fail("must not leave the client's folder ('..')");
    }
}

}  // namespace

KnowledgeConfig load_knowledge_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(KNOWLEDGE_CONFIG_FILE, client);
    KnowledgeConfig cfg;
    cfg.about = doc.get("about").text();
    cfg.template_ = doc.get("template").text();
    cfg.format = doc.get("format").text();
    cfg.instructions = text_or_lines(doc.get("instructions"));
    YamlValue rag = doc.get("rag_config");
    // An absent section leaves rag_config none. A section that is present starts from the
    // RagConfig defaults, so setting only one of its two keys keeps the default of the other.
    if (rag.present()) {
        if (!rag.is_map()) rag.fail("must be a mapping with 'max_results' and 'similarity_threshold'");
        RagConfig rc;
        // Read as long long and range-checked before the cast, so a huge number is reported as out
        // of range instead of wrapping into a plausible int.
        long long max_results = rag.get("max_results").integer(rc.max_results);
        if (max_results < 1 || max_results > 100) rag.get("max_results").fail("must be between 1 and 100");
        rc.max_results = static_cast<int>(max_results);
        rc.similarity_threshold = rag.get("similarity_threshold").number(rc.similarity_threshold);
        // Written as a negated "inside the range" test on purpose of NaN: comparisons with NaN are
        // false, so it is refused here, whereas `x < 0 || x > 1` would let it through.
        if (!(rc.similarity_threshold >= 0.0 && rc.similarity_threshold <= 1.0)) {
            rag.get("similarity_threshold").fail("must be between 0 and 1");
        }
        cfg.rag_config = rc;
    }
    YamlValue folder = doc.get("embeddings_path");
    cfg.embeddings_path = folder.text();
    // An empty folder means "not set" and must skip the check, because check_relative_path refuses
    // empty text. Documents have no such exception.
    if (!cfg.embeddings_path.empty()) check_relative_path(folder, cfg.embeddings_path);
    for (const auto& item : doc.get("documents").items()) {
        KnowledgeDocument d;
        // Tracks the value that holds the path, so an error points at the "path" key for a mapping
        // and at the item for a bare text. A mapping without "path" gives empty text and fails in
        // the check.
        YamlValue path_value = item;
        if (item.is_map()) {
            path_value = item.get("path");
            d.path = path_value.text();
            d.title = item.get("title").text();
            d.description = item.get("description").text();
        } else {
            d.path = item.text();
        }
        check_relative_path(path_value, d.path);
        // Done after the path check, so the title comes from an accepted path: "docs/precos.txt"
        // gives "precos.txt".
        if (d.title.empty()) d.title = fs::path(d.path).filename().string();
        cfg.documents.push_back(std::move(d));
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Feedback

std::optional<std::vector<std::string>> FeedbackConfig::get_ticket_type_names() const {
    // An absent list and an empty one are treated alike, so a caller that receives names can rely
    // on at least one being there.
    if (!ticket_types || ticket_types->empty()) return std::nullopt;
    std::vector<std::string> names;
    for (const auto& t : *ticket_types) names.push_back(t.name);
    return names;
}

FeedbackConfig load_feedback_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(FEEDBACK_CONFIG_FILE, client);
    FeedbackConfig cfg;
    // The record's own initial value is passed as the fallback, so the default prefix is defined
    // in one place, the struct.
    cfg.protocol_prefix = doc.get("protocol_prefix").text(cfg.protocol_prefix);
    YamlValue email = doc.get("email");
    if (email.present()) {
        if (!email.is_map()) email.fail("must be a mapping (brand_color, brand_name, sla_message)");
        cfg.email = email.json();
    }
    YamlValue types = doc.get("ticket_types");
    // An explicitly empty list in the file gives an engaged optional with no elements; only an
    // absent key leaves it none. The list is filled completely before it is assigned.
    if (types.present()) {
        std::vector<TicketTypeConfig> list;
        for (const auto& item : types.items()) {
            TicketTypeConfig t;
            if (item.is_map()) {
                t.name = item.get("name").text();
                t.description = item.get("description").text();
            } else {
                t.name = item.text();
            }
            if (t.name.empty()) item.fail("must have a name");
            list.push_back(std::move(t));
        }
        cfg.ticket_types = std::move(list);
    }
    cfg.instructions = text_or_lines(doc.get("instructions"));
    return cfg;
}

// ---------------------------------------------------------------------------------
// Scheduling (defaults when missing)

SchedulingConfig load_scheduling_config(const std::optional<std::string>& client) {
    SchedulingConfig cfg;
    // A missing file returns the untouched record: empty texts, no locations and all three actions
    // allowed.
    auto doc = open_optional_doc(SCHEDULING_CONFIG_FILE, client);
    if (!doc) return cfg;
    cfg.about = doc->get("about").text();
    cfg.template_ = doc->get("template").text();
    cfg.format = doc->get("format").text();
    YamlValue actions = doc->get("actions");
    // Accept the flags at the top level or under "actions".
    auto flag = [&](const char* key, bool fallback) {
        YamlValue top = doc->get(key);
        if (top.present()) return top.flag(fallback);
        return actions.get(key).flag(fallback);
    };
    cfg.allow_create = flag("allow_create", true);
    cfg.allow_reschedule = flag("allow_reschedule", true);
    cfg.allow_cancel = flag("allow_cancel", true);
    for (const auto& item : doc->get("locations").items()) {
        // Locations have no short form, unlike topics or ticket types, because a bare text could
        // not say which field it fills. Only the id is mandatory; the other fields may stay empty.
        if (!item.is_map()) item.fail("must be a mapping (id, name, city, ...)");
        Location loc;
        loc.id = item.get("id").text();
        loc.name = item.get("name").text();
        loc.city = item.get("city").text();
        loc.window_start = item.get("window_start").text();
        loc.window_end = item.get("window_end").text();
        loc.address_full = item.get("address_full").text();
        loc.maps_url = item.get("maps_url").text();
        if (loc.id.empty()) item.fail("must have an id");
        cfg.locations.push_back(std::move(loc));
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Escalation

EscalationConfig load_escalation_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(ESCALATION_CONFIG_FILE, client);
    EscalationConfig cfg;
    YamlValue hours = doc.get("business_hours");
    // Taken over in whatever shape the file gives it, without the mapping test applied to the
    // sections below. Code that reads business_hours has to check the shape itself.
    if (hours.present()) cfg.business_hours = hours.json();
    YamlValue priority = doc.get("priority");
    if (priority.present()) {
        if (!priority.is_map()) priority.fail("must be a mapping (urgent, high)");
        cfg.priority = priority.json();
    }
    YamlValue triggers = doc.get("triggers");
    if (triggers.present()) {
        if (!triggers.is_map()) triggers.fail("must be a mapping (explicit_request, frustration, ...)");
        cfg.triggers = triggers.json();
    }
    YamlValue channels = doc.get("channels");
    if (channels.present()) {
        if (!channels.is_map()) channels.fail("must be a mapping (phone, email, whatsapp)");
        // Checks each channel before the section is copied as a whole, so readers of `channels`
        // can rely on a mapping of mappings. The fields inside an entry are not checked here.
        for (const auto& [kind, entry] : channels.entries()) {
            if (!entry.is_map()) entry.fail("must be a mapping with 'enabled' and the channel's details");
        }
        cfg.channels = channels.json();
    }
    cfg.instructions = text_or_lines(doc.get("instructions"));
    return cfg;
}

// ---------------------------------------------------------------------------------
// Multi-agent (defaults when missing)

MultiAgentEntry* MultiAgentConfig::find_agent(std::string_view name) {
    // Linear search that returns the first match. The pointer refers into the `agents` vector, so
    // changing the entry through it changes the configuration, and adding or removing agents can
    // invalidate it.
    for (auto& [key, entry] : agents)
        if (key == name) return &entry;
    return nullptr;
}

const MultiAgentEntry* MultiAgentConfig::find_agent(std::string_view name) const {
    for (const auto& [key, entry] : agents)
        if (key == name) return &entry;
    return nullptr;
}

// Copies the entries into a new registry, so later edits to `agents` do not show up in one already
// handed out. Change entries through find_agent first, then call this.
multiagent::metadata::AgentMetadataRegistry MultiAgentConfig::to_metadata_registry() const {
    multiagent::metadata::AgentMetadataRegistry registry;
    for (const auto& [name, entry] : agents) {
        registry.set(name, multiagent::metadata::AgentMetadata{.exposed_to_user = entry.exposed_to_user,
                                                               .can_call = entry.can_call,
                                                               .output_schema = entry.output_schema,
                                                               .builtin_tools = entry.builtin_tools});
    }
    return registry;
}

MultiAgentConfig load_multiagent_config(const std::optional<std::string>& client) {
    MultiAgentConfig cfg;
    auto doc = open_optional_doc(MULTIAGENT_CONFIG_FILE, client);
    if (!doc) return cfg;
    cfg.network_type = doc->get("network_type").text(cfg.network_type);
    for (const auto& [name, value] : doc->get("agents").entries()) {
        MultiAgentEntry entry;
        // An agent named without a value is still declared and takes the MultiAgentEntry defaults:
        // visible to the user, with no calls, schema or tools.
        if (value.present()) {
            if (!value.is_map()) value.fail("must be a mapping (exposed_to_user, can_call, output_schema, builtin_tools)");
            entry.exposed_to_user = value.get("exposed_to_user").flag(true);
            entry.can_call = value.get("can_call").text_list();
            entry.output_schema = value.get("output_schema").optional_text();
            // An empty schema name is folded into none, so callers need to test only whether the
            // optional is set.
            if (entry.output_schema && entry.output_schema->empty()) entry.output_schema.reset();
            entry.builtin_tools = value.get("builtin_tools").text_list();
        }
        cfg.agents.emplace_back(name, std::move(entry));
    }
    // The parallel settings may sit at the top level or under "parallel".
    YamlValue parallel = doc->get("parallel");
    // The top-level key wins over the nested one. Two names are needed because most top-level
    // forms carry a prefix that the nested form drops: parallel_timeout_s: 10 and parallel:
    // {timeout_s: 10} have the same effect.
    auto pick = [&](const char* top_key, const char* nested_key) {
        YamlValue top = doc->get(top_key);
        return top.present() ? top : parallel.get(nested_key);
    };
    cfg.fanout = pick("fanout", "fanout").text_list();
    cfg.coordinator = pick("coordinator", "coordinator").optional_text();
    cfg.parallel_timeout_s = pick("parallel_timeout_s", "timeout_s").number(cfg.parallel_timeout_s);
    long long concurrency = pick("parallel_max_concurrency", "max_concurrency").integer(cfg.parallel_max_concurrency);
    // Guards the narrowing to int; the sign is not restricted here. The failing branch calls pick
    // again to get the value that was actually used, so the message points at the spelling found
    // in the file.
    if (concurrency < std::numeric_limits<int>::min() || concurrency > std::numeric_limits<int>::max()) {
        pick("parallel_max_concurrency", "max_concurrency").fail("is out of range");
    }
    cfg.parallel_max_concurrency = static_cast<int>(concurrency);
    cfg.parallel_partial_ok = pick("parallel_partial_ok", "partial_ok").flag(cfg.parallel_partial_ok);
    YamlValue hopcap = pick("parallel_per_agent_hopcap", "per_agent_hopcap");
    // Absent stays none, which differs from any number that could be set. Accepted values run from
    // 1 to 100000, so the cast to int cannot lose anything.
    if (auto v = hopcap.optional_integer()) {
        if (*v < 1 || *v > 100000) hopcap.fail("must be a positive integer");
        cfg.parallel_per_agent_hopcap = static_cast<int>(*v);
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Onboarding

OnboardingConfig load_onboarding_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(ONBOARDING_CONFIG_FILE, client);
    OnboardingConfig cfg;
    for (const auto& item : doc.get("required_fields").items()) {
        OnboardingFieldConfig f;
        // A bare text names a field and leaves its prompt empty and its priority 0, the same
        // priority a mapping gets when it omits the key. Fields are stored in file order and are
        // not sorted by priority here.
        if (item.is_map()) {
            f.name = item.get("name").text();
            f.prompt = item.get("prompt").text();
            long long priority = item.get("priority").integer(0);
            // The limits lie well inside int, so the cast that follows keeps the value exactly.
            // Negative priorities are allowed.
            if (priority < -1000000 || priority > 1000000) item.get("priority").fail("is out of range");
            f.priority = static_cast<int>(priority);
        } else {
            f.name = item.text();
        }
        if (f.name.empty()) item.fail("must have a name");
        cfg.required_fields.push_back(std::move(f));
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Style

namespace {

// Shared by the global style and the per-agent ones. An absent value gives a style with empty
// fields, not an error, so a role listed without settings is accepted.
AgentStyleConfig read_style(const YamlValue& v) {
    AgentStyleConfig s;
    if (!v.present()) return s;
    if (!v.is_map()) v.fail("must be a mapping (tone, language_style, response_length, custom_rules)");
    s.tone = v.get("tone").text();
    s.language_style = v.get("language_style").text();
    s.response_length = v.get("response_length").text();
    YamlValue rules = v.get("custom_rules");
    if (rules.is_list()) {
        std::vector<std::string> lines;
        for (const auto& r : rules.text_list()) lines.push_back("- " + r);
        s.custom_rules = join(lines, "\n");
    } else {
        s.custom_rules = rules.text();
    }
    return s;
}

}  // namespace

StyleConfig load_style_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(STYLE_CONFIG_FILE, client);
    StyleConfig cfg;
    YamlValue global = doc.get("global");
    // "global" takes precedence and "global_style" is read only when it is absent; the two are not
    // merged. Agent styles are likewise stored as written, without filling their gaps from the
    // global style.
    cfg.global_style = read_style(global.present() ? global : doc.get("global_style"));
    for (const auto& [role, value] : doc.get("agents").entries()) {
        cfg.agents.emplace_back(role, read_style(value));
    }
    return cfg;
}

// ---------------------------------------------------------------------------------
// Providers (defaults when missing)

ProviderFileConfig load_provider_config(const std::optional<std::string>& client) {
    ProviderFileConfig cfg;
    auto doc = open_optional_doc(PROVIDER_CONFIG_FILE, client);
    if (!doc) return cfg;
    YamlValue models = doc->get("agent_models");
    // Keeps "no agent_models key" apart from an empty mapping: the first leaves the optional none,
    // the second gives an empty list.
    if (models.present()) {
        std::vector<std::pair<std::string, std::string>> list;
        for (const auto& [role, model] : models.entries()) list.emplace_back(role, model.text());
        cfg.agent_models = std::move(list);
    }
    for (const auto& [role, value] : doc->get("agent_providers").entries()) {
        if (!value.is_map()) value.fail("must be a mapping (provider, model, base_url, api_key_env)");
        // Tested before the other fields are read, so a file with a key written in it is refused
        // even when the rest of the entry is complete. Unknown keys are otherwise ignored, and
        // without this test the entry would load as if the key had been accepted.
        if (value.get("api_key").present()) {
            value.get("api_key").fail(
                "must not be written in the file: keep the key in the environment and name the variable "
                "with 'api_key_env'");
        }
        ProviderEntry e;
        e.provider = value.get("provider").text();
        e.model = value.get("model").text();
        e.base_url = value.get("base_url").optional_text();
        e.api_key_env = value.get("api_key_env").optional_text();
        // Both names are mandatory, while base_url and api_key_env stay none when absent.
        if (e.provider.empty()) value.fail("must name a provider");
        if (e.model.empty()) value.fail("must name a model");
        cfg.agent_providers.emplace_back(role, std::move(e));
    }
    return cfg;
}

// Carries over only agent_providers; agent_models is not part of the result and has to be read
// separately. An unset api_key_env is passed on as none, leaving the choice of the default
// variable to ProviderConfig.
std::vector<std::pair<std::string, config::settings::ProviderConfig>> ProviderFileConfig::to_provider_configs() const {
    std::vector<std::pair<std::string, config::settings::ProviderConfig>> out;
    for (const auto& [role, e] : agent_providers) {
        config::settings::ProviderConfig pc;
        pc.provider = e.provider;
        pc.model = e.model;
        pc.base_url = e.base_url;
        pc.api_key_env = e.api_key_env;
        out.emplace_back(role, std::move(pc));
    }
    return out;
}

// ---------------------------------------------------------------------------------
// Access

models::AccessConfig load_access_config(const std::optional<std::string>& client) {
    YamlValue doc = open_doc(ACCESS_CONFIG_FILE, client);
    // An empty file is given to from_json as an empty object, not as null, so it is read like a
    // mapping without keys. The conversion sits outside the try block, so only errors from
    // from_json are rewrapped.
    core::Json content = doc.present() ? doc.json() : core::Json::object();
    try {
        return models::AccessConfig::from_json(content);
    } catch (const core::ValueError& e) {
        // from_json sees only the JSON content, not where it came from, so the path is put in
        // front of its message here. The original exception is kept as the cause.
        throw TemplateError(doc.file().string() + ": " + e.what(), doc.file(), std::current_exception());
    }
}

}  // namespace vendrask::templates
