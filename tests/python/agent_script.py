"""A scripted Python LLM for agent tests: `complete` finds which of the
agent's prompts the request carries (its system message is that prompt's
text) and answers from a per-prompt script."""
import orvantadb

PROMPT_IDS = ("planner", "execute", "reflect", "constraint_critic", "acceptance_critic", "proposer")
_SHIPPED = {orvantadb.PromptLibrary().resolve(p): p for p in PROMPT_IDS}

USAGE = {"input_tokens": 10, "output_tokens": 5, "cost_usd": 0.001}


def prompt_id_of(request):
    system = [m["content"] for m in request["messages"] if m["role"] == "system"]
    return _SHIPPED.get(system[0]) if system else None


def plan(*tasks, goal="p", acceptance=()):
    """The planner's "submit_plan" call for these task descriptions."""
    doc = {"goal": {"prompt": goal, "acceptance_criteria": list(acceptance)},
           "tasks": [{"description": t} for t in tasks]}
    return {"tool_calls": [{"id": "plan", "name": "submit_plan", "arguments": doc}], "usage": USAGE}


def answer(text, usage=USAGE):
    return {"content": text, "usage": usage}


def verdict(satisfied):
    return {"tool_calls": [{"id": "v", "name": "verdict", "arguments": {"satisfied": satisfied}}],
            "usage": USAGE}


class ScriptedLlm:
    """Answers each prompt id from its own queue (a callable is called with
    the request); the last entry of a queue repeats. Records every request."""

    def __init__(self, model_id="scripted", **script):
        self.model_id = model_id
        self.script = {k: list(v) for k, v in script.items()}
        self.requests = []

    def complete(self, request):
        self.requests.append(request)
        queue = self.script[prompt_id_of(request)]
        reply = queue.pop(0) if len(queue) > 1 else queue[0]
        return reply(request) if callable(reply) else reply

    def of(self, prompt_id):
        return [r for r in self.requests if prompt_id_of(r) == prompt_id]


def two_task_llm(**extra):
    script = {"planner": [plan("a", "b")], "execute": [answer("A"), answer("B")],
              "acceptance_critic": [verdict(True)], "constraint_critic": [verdict(True)]}
    script.update(extra)
    return ScriptedLlm(**script)
