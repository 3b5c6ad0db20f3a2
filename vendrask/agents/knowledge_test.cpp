/*
 * Tests the knowledge search at two levels: directly on an index built from two short policy
 * texts, and through an agent whose go_to_rag tool is called with JSON arguments. The agent tests
 * write files to a temporary folder, build the agent on it, ask a question and check the parsed
 * result. Path and range checks fire while the agent is built, but documents are read at the first
 * question, so log captures must exist before that question. Model calls go to a fake local
 * server.
 */
#include "vendrask/agents/knowledge.hpp"

#include "agents/runtime.hpp"
#include "core/errors.hpp"
#include "testing/run_sync.hpp"
#include "testing/fake_openai_server.hpp"
#include "testing/guards.hpp"
#include "testing/log_capture.hpp"
#include "vendrask/models/outputs.hpp"
#include "vendrask/prompts/knowledge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vendrask::agents::knowledge {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using core::Json;
using models::outputs::KnowledgeToolResult;
using testing::TempDir;

using vendrask::testing::run_sync;

// Returns the first tool with that name, or null when there is none; the direct-variant test
// relies on the null.
std::shared_ptr<runtime::Tool> find_tool(const runtime::Agent& agent, std::string_view name) {
    for (const auto& t : agent.tools)
        if (t->name == name) return t;
    return nullptr;
}

// Takes the route a model's tool call takes: the question is packed as JSON text, the coroutine is
// run to completion, and the JSON text it returns is validated back into a result. The first call
// on an agent also builds its index.
KnowledgeToolResult ask(const runtime::Agent& agent, const std::string& question) {
    auto tool = find_tool(agent, "go_to_rag");
    EXPECT_NE(tool, nullptr);
    runtime::RunContextWrapper ctx;
    std::string text = run_sync(tool->invoke(ctx, core::dumps(Json{{"question", question}})));
    return KnowledgeToolResult::validate_json(text);
}

// The assertions depend on this wording. Blank lines part the blocks, "dias" occurs in both
// numbered sections here and once in the deliveries text, and "30 dias" identifies the book
// section.
const char* kTrocas =
    "# Política de Trocas\n\n"
    "## 1. Arrependimento\nCompras podem ser devolvidas em até 7 dias corridos após o recebimento.\n\n"
    "## 2. Troca de livros\nLivros sem sinais de uso podem ser trocados em até 30 dias.\n";
const char* kEntregas =
    "# Política de Entregas\n\n"
    "## Prazos\nCapitais do Sudeste recebem em até 3 dias úteis.\n\n"
    "## Frete\nO frete é grátis para pedidos acima de R$ 150,00.\n";

// Each test gets a fresh fixture, so files or links one test adds to the folder don't reach
// another.
class KnowledgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("docs/trocas.md", kTrocas);
        dir.write("docs/entregas.md", kEntregas);
    }
    // The paths are relative to the temporary folder, so agents built with this list also need
    // documents_base_dir set to dir.path().
    std::vector<templates::KnowledgeDocument> docs() const {
        return {{"docs/trocas.md", "Política de Trocas", ""}, {"docs/entregas.md", "Política de Entregas", ""}};
    }
    TempDir dir;
};

TEST(LexicalIndexTest, TokenizeFoldsCaseAccentsPluralsAndDropsStopWords) {
    // Qual, é, o, de and das drop out as stop words, and the plural "trocas" becomes "troca", so
    // singular and plural match each other.
    EXPECT_EQ(LexicalIndex::tokenize("Qual é o PRAZO de Devolução das trocas?"),
              (std::vector<std::string>{"prazo", "devolucao", "troca"}));
    // The comma splits the price into two terms, and the final s is cut even where it marks no
    // plural: "grátis" becomes "grati". Queries get the same cut, so they still match.
    EXPECT_EQ(LexicalIndex::tokenize("R$ 150,00 — frete grátis!"), (std::vector<std::string>{"r", "150", "00", "frete", "grati"}));
    EXPECT_TRUE(LexicalIndex::tokenize("").empty());
    // Invalid UTF-8 does not throw.
    EXPECT_NO_THROW(LexicalIndex::tokenize(std::string("ab\xff\xfe cd")));
}

TEST(LexicalIndexTest, RanksTheMatchingPassageFirstAndHonoursLimitAndThreshold) {
    LexicalIndex index({{"Trocas", kTrocas}, {"Entregas", kEntregas}});
    // Each text has three blocks, but the title has no paragraph of its own and joins the first
    // section: two passages per text, four in all.
    EXPECT_EQ(index.passage_count(), 4u);   // headings join the paragraph after them
    // "dias" occurs in three passages, so "devolvidas" is the term that lifts the returns section
    // above the others.
    auto hits = index.search("Em quantos dias posso devolver? devolvidas", 3);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].source, "Trocas");
    EXPECT_NE(hits[0].text.find("Arrependimento"), std::string::npos);
    EXPECT_NE(hits[0].text.find("7 dias corridos"), std::string::npos);
    for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_GE(hits[i - 1].score, hits[i].score);

    // All four passages match, one by "frete" and three by "dias", so the single hit comes from
    // the limit.
    EXPECT_EQ(index.search("frete dias", 1).size(), 1u);
    auto all = index.search("dias", 10);
    EXPECT_EQ(all.size(), 3u);   // every passage that mentions "dias"
    auto strict = index.search("frete gratis dias", 10, 1.0);
    ASSERT_EQ(strict.size(), 1u);   // only the best survives a threshold of 1
    EXPECT_EQ(strict[0].source, "Entregas");
    EXPECT_TRUE(index.search("pizza calabresa", 3).empty());
    // A limit of zero gives an empty list even though the term occurs.
    EXPECT_TRUE(index.search("dias", 0).empty());
}

TEST_F(KnowledgeTest, GoToRagReturnsTheBestPassagesWithSources) {
    // With no override client the answer is the best passage's own text, so no server is needed.
    auto agent = create_knowledge_agent({.knowledge_about = "Políticas da loja.",
                                         .rag_max_results = 2,
                                         .documents = docs(),
                                         .documents_base_dir = dir.path()});
    // "livro" matches the book section twice through "livros", while "prazo" matches the
    // deliveries heading "Prazos" once, so the exchange policy has to come first.
    auto result = ask(*agent, "Qual o prazo para trocar um livro?");
    ASSERT_FALSE(result.sources.empty());
    EXPECT_EQ(result.sources[0], "Política de Trocas");
    EXPECT_NE(result.context.find("[Política de Trocas]\n"), std::string::npos);
    EXPECT_NE(result.answer.find("30 dias"), std::string::npos);   // the best passage
    // The best passage counts as 1 in the mean of relative scores, so any hit gives a value above
    // 0; scores of 4 and 2 would give (1 + 0.5) / 2 = 0.75.
    EXPECT_GT(result.confidence, 0.0);
    EXPECT_LE(result.confidence, 1.0);

    auto nothing = ask(*agent, "pizza calabresa");
    EXPECT_EQ(nothing.context, "");
    EXPECT_TRUE(nothing.sources.empty());
    EXPECT_NE(nothing.answer.find("Não encontrei"), std::string::npos);
}

TEST_F(KnowledgeTest, InstructionsToolsAndTheDirectVariant) {
    auto extra = runtime::function_tool("extra", "Extra.", {}, runtime::SyncToolFunction([](auto&, const Json&) {
                                            return std::string("x");
                                        }));
    auto agent = create_knowledge_agent({.knowledge_about = "Sobre.",
                                         .knowledge_instructions = "Cite a seção.",
                                         .data_sources_description = "- Política de Trocas",
                                         .tools = factory::ToolList{extra},
                                         .documents = docs(),
                                         .documents_base_dir = dir.path()});
    EXPECT_EQ(agent->name, "Knowledge Agent");
    // The order matters here: the caller's tools come first and go_to_rag is appended.
    ASSERT_EQ(agent->tools.size(), 2u);
    EXPECT_EQ(agent->tools[0]->name, "extra");
    EXPECT_EQ(agent->tools[1]->name, "go_to_rag");
    // The prompt part is taken from the prompt function itself, so rewording the prompt doesn't
    // break this test; the data-source block is spelled out.
    std::string expected = prompts::knowledge::get_knowledge_prompt(
                               {.knowledge_about = "Sobre.", .knowledge_instructions = "Cite a seção."}) +
                           "\n## Fontes de dados\n- Política de Trocas\n";
    EXPECT_EQ(agent->instructions_text(), expected);

    // Without the tool, the prompt must not name it either, or the model would be told to call
    // something it lacks.
    auto direct = create_knowledge_agent({.knowledge_about = "Sobre.", .include_rag_tool = false});
    EXPECT_EQ(find_tool(*direct, "go_to_rag"), nullptr);
    EXPECT_EQ(direct->instructions_text().find("go_to_rag"), std::string::npos);

    // Settings are checked at construction, even with no documents: 0 is just below the minimum of
    // 1, and 1.5 is above the upper bound of 1.
    EXPECT_THROW(create_knowledge_agent({.rag_max_results = 0}), core::ValueError);
    EXPECT_THROW(create_knowledge_agent({.rag_similarity_threshold = 1.5}), core::ValueError);
}

TEST_F(KnowledgeTest, DocumentsOutsideTheClientFolderAreRefused) {
    TempDir outside;
    auto secret = outside.write("segredo.txt", "senha do banco: 1234");
    fs::create_directories(dir.path() / "client");
    // The link's own path lies inside the client folder, so it can be refused only by resolving
    // where it points.
    fs::create_symlink(secret, dir.path() / "client" / "link.txt");
    // The base is a subfolder, so "../docs/trocas.md" names a file that exists, and its refusal is
    // due to its location.
    const fs::path base = dir.path() / "client";
    for (const std::string& bad : std::vector<std::string>{"../docs/trocas.md", secret.string(), "link.txt", ""}) {
        // Names the path being tried when an expectation in the loop fails.
        SCOPED_TRACE(bad);
        EXPECT_THROW(create_knowledge_agent({.documents = {{bad, "x", ""}}, .documents_base_dir = base}),
                     core::ValueError);
    }
    EXPECT_THROW(create_knowledge_agent({.embeddings_path = fs::path(".."), .documents_base_dir = base}),
                 core::ValueError);
    // A folder's files linked from outside are skipped when the index is built.
    fs::create_directories(base / "indice");
    fs::create_symlink(secret, base / "indice" / "fora.txt");
    dir.write("client/indice/dentro.md", "Horário das lojas: das 9h às 20h.");
    testing::LogCapture logs;
    auto agent = create_knowledge_agent({.embeddings_path = fs::path("indice"), .documents_base_dir = base});
    // This first question builds the index and logs the skipped link; the capture above must
    // already be in place.
    EXPECT_TRUE(ask(*agent, "senha banco").sources.empty());
    auto hours = ask(*agent, "horário lojas");
    // A file found through the folder has no title given by the caller, so its file name serves as
    // the source.
    EXPECT_EQ(hours.sources, std::vector<std::string>{"dentro.md"});
    // Two questions leave one warning, because the index is built once and reused.
    EXPECT_EQ(logs.records("vendrask.agents.knowledge", core::logging::WARNING).size(), 1u);
}

TEST_F(KnowledgeTest, AMissingDocumentIsSkippedWithAWarning) {
    testing::LogCapture logs;
    auto list = docs();
    // The path stays inside the base folder, so construction accepts it; unlike a path outside, a
    // missing file costs just that document.
    list.push_back({"docs/sumiu.md", "Sumiu", ""});
    auto agent = create_knowledge_agent({.documents = list, .documents_base_dir = dir.path()});
    // Asking comes before the warnings are read, since the files aren't opened until the first
    // search.
    EXPECT_FALSE(ask(*agent, "frete").sources.empty());
    auto warnings = logs.records("vendrask.agents.knowledge", core::logging::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].message.find("sumiu.md"), std::string::npos);
}

TEST_F(KnowledgeTest, OverrideClientWritesTheAnswerFromThePassages) {
    testing::FakeOpenAIServer server;
    // Retries are off so that the error reply queued later ends the call at once, instead of
    // prompting another request with no reply queued.
    auto client = std::make_shared<openai::AsyncOpenAI>(
        openai::ClientOptions{.api_key = "sk-test", .base_url = server.base_url(), .max_retries = 0});
    server.enqueue(testing::chat_completion_text("Você tem 30 dias para trocar."));
    auto agent = create_knowledge_agent({.rag_override_client = client,
                                         .rag_override_model = "rag-model",
                                         .documents = docs(),
                                         .documents_base_dir = dir.path()});
    auto result = ask(*agent, "prazo para trocar livro");
    EXPECT_EQ(result.answer, "Você tem 30 dias para trocar.");
    // One question costs one model request; the search itself makes none.
    ASSERT_EQ(server.request_count(), 1u);
    const Json body = server.requests()[0].body;
    EXPECT_EQ(body["model"], "rag-model");
    // The user message follows the one at index 0 and must carry both the question and the
    // retrieved passage text.
    std::string user = body["messages"][1]["content"];
    EXPECT_NE(user.find("Pergunta: prazo para trocar livro"), std::string::npos);
    EXPECT_NE(user.find("30 dias"), std::string::npos);

    // A failing synthesis falls back to the best passage and is logged.
    testing::LogCapture logs;
    server.enqueue(testing::FakeResponse::server_error(500));
    auto fallback = ask(*agent, "prazo para trocar livro");
    EXPECT_NE(fallback.answer.find("30 dias"), std::string::npos);
    EXPECT_EQ(logs.records("vendrask.agents.knowledge", core::logging::ERROR).size(), 1u);
}

}  // namespace
}  // namespace vendrask::agents::knowledge
