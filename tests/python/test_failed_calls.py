"""A run whose model call the provider refuses or keeps failing, through
`send` and `stream` (read with `for` and with `async for`), for both
providers: whichever call of the run it is (the intent classifier, goal
extraction, plan creation, a plan's step, the turn), the run ends at that
call. `send` raises the provider's words once; a stream ends with one
"error" event that carries them once. A status the provider client does not
retry costs one request; one it retries costs the retry policy's attempts
(four), and the error says so."""
import asyncio

import pytest

from test_stream_shapes import agent_for

WORDS = "the provider's own words about this request"
# A prompt that tells no style by its keywords, so that the intent classifier
# is asked first, and one that tells it, so that the turn is the first call.
VAGUE = "zebra"
EXPLORE = "find where the parser lives"

# (the calls that fail, status, session arguments, prompt, how many requests
# the run makes, the server's Retry-After). A streamed call honours the
# Retry-After, so that the policy's waits are short; the plain calls'
# computed waits are left to the loop's own tests.
FAILURES = {
    "401 to the intent classifier": ("intent", 401, {}, VAGUE, 1, None),
    "400 to the intent classifier": ("intent", 400, {}, VAGUE, 1, None),
    "403 to the intent classifier": ("intent", 403, {}, VAGUE, 1, None),
    "404 to the intent classifier": ("intent", 404, {}, VAGUE, 1, None),
    "422 to the intent classifier": ("intent", 422, {}, VAGUE, 1, None),
    "401 to goal extraction": ("goal", 401, {"planning": True, "goal_tracking": True}, VAGUE, 1, None),
    "401 to plan creation": ("plan", 401, {"planning": True}, VAGUE, 1, None),
    "401 to a plan's step": ("turn", 401, {"planning": True}, VAGUE, 1, None),
    "401 to the turn": ("turn", 401, {}, VAGUE, 1, None),
    "422 to the turn": ("turn", 422, {}, VAGUE, 1, None),
    "529 to every call": ("any", 529, {}, EXPLORE, 4, "0.01"),
    "500 to every call": ("any", 500, {}, EXPLORE, 4, "0.01"),
    "529 to a plan's step": ("turn", 529, {"planning": True}, VAGUE, 4, "0.01"),
}


def outcome(session, how, prompt):
    """The error `send` raised, or the events of the stream (made and read
    with `async for` in a running asyncio loop for "stream async")."""
    if how == "send":
        with pytest.raises(RuntimeError) as raised:
            session.send(prompt)
        return str(raised.value)
    if how == "stream":
        return list(session.stream(prompt))

    async def read_async():
        return [e async for e in session.stream(prompt)]
    return asyncio.run(read_async())


@pytest.mark.parametrize("how", ["send", "stream", "stream async"])
@pytest.mark.parametrize("provider", ["openai", "anthropic"])
@pytest.mark.parametrize("case", sorted(FAILURES))
def test_a_failed_call_ends_the_run_with_the_providers_words_once(server, tmp_path, case, provider, how):
    where, status, args, prompt, requests, retry_after = FAILURES[case]
    server.intent = "Explore"  # a run that asks the classifier goes on without a plan
    server.fail(where, status, WORDS, headers={"Retry-After": retry_after} if retry_after else None)
    session = agent_for(server, provider).session(str(tmp_path), permissive=True, **args)
    events = outcome(session, how, prompt)
    if how == "send":
        error = events
    else:
        types = [e.event_type for e in events]
        assert types[-1:] == ["error"] and types.count("error") == 1, [(e.event_type, e.error) for e in events]
        error = events[-1].error
    assert error.count(WORDS) == 1, error
    assert "(%d " % status in error or "Last status: %d " % status in error, error
    if requests > 1:
        assert "failed after %d attempts" % requests in error, error
    # The failing call was the run's last: nothing was asked after it.
    assert len(server.failed) == requests, server.failed
    assert {kind for kind, _ in server.failed} == {where if where != "any" else "turn"}
    answered_before = (["plan"] if args.get("planning") else ["intent"]) if where == "turn" else []
    assert server.planning_kinds() == answered_before
    assert server.requests == []
