/*
 * Defines the one fixed text that callers put before an agent's instructions.
 */
#include "vendrask/config.hpp"

namespace vendrask::config {

// The view points at literals the compiler joins into one, so a piece that runs on must keep its
// trailing space.
const std::string_view RECOMMENDED_PROMPT_PREFIX =
    "# Contexto do sistema\n"
    "Você é um dos agentes de uma equipe de atendimento em que cada agente cuida de uma parte da "
    "conversa. Quando o pedido do usuário pertence a outro agente, passe a conversa para ele chamando "
    "a ferramenta de transferência correspondente, cujo nome começa com `transfer_to_`. A transferência "
    "é interna: não a anuncie nem a comente com o usuário; apenas siga o atendimento com naturalidade.";

}  // namespace vendrask::config
