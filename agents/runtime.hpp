// The agent runtime in one include.
#pragma once

#include "agents/agent.hpp"
#include "agents/errors.hpp"
#include "agents/guardrail.hpp"
#include "agents/handoff.hpp"
#include "agents/hooks.hpp"
#include "agents/items.hpp"
#include "agents/model.hpp"
#include "agents/openai_provider.hpp"
#include "agents/run_context.hpp"
#include "agents/runner.hpp"
#include "agents/tool.hpp"
