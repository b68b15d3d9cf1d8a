"""ZUV Code - Native AI coding agent library for Python.

Type stubs of the extension module: every class, method and attribute it
exposes, with the types of its arguments and results.
"""
from collections.abc import Callable, Iterable, Sequence
from typing import Any, ClassVar, Literal, NotRequired, Optional, TypedDict, TypeVar, Union

_T = TypeVar("_T")

# ---- the names and dict shapes the module takes and gives ----
# Every value the module accepts fits these types; a key it can go without is
# NotRequired. Keys it does not know it ignores, but a checker reports them, as
# they are mostly misspelt. These names exist for checkers only: a dict or list
# built before the call is annotated with them under `if TYPE_CHECKING:`
# (`from zuv_code import _Message`), as a checker infers a plain dict otherwise.

# AgentEvent.event_type: the EventType constants and the kinds they leave out.
_EventKind = Literal[
    "start",
    "turn_start",
    "text_delta",
    "tool_start",
    "tool_input_delta",
    "tool_end",
    "tool_output_delta",
    "turn_end",
    "end",
    "error",
    "subagent_start",
    "subagent_progress",
    "subagent_end",
    "btw_answer",
    "permission_denied",
    "confirmation_required",
    "confirmation_received",
    "confirmation_timeout",
    "external_task_pending",
    "external_task_completed",
    "unknown",
]
# register_hook's event_type.
_HookEventKind = Literal[
    "pre_tool_use",
    "post_tool_use",
    "generate_start",
    "generate_end",
    "session_start",
    "session_end",
    "skill_load",
    "skill_unload",
    "pre_prompt",
    "post_response",
    "on_error",
]
_Lane = Literal["control", "query", "execute", "generate"]
_HandlerMode = Literal["internal", "external", "hybrid"]
# add_mcp_server's transport; both spellings of streamable HTTP are taken.
_McpTransport = Literal["stdio", "http", "streamable-http", "streamable_http"]
# A list of texts the module takes (add_mcp_server's args, directories,
# tools, tags): a list or a tuple of str. A str is a sequence of str too, but
# the module refuses it (TypeError).
_Texts = Union[list[str], tuple[str, ...]]

class _ImageSource(TypedDict):
    type: str
    media_type: str
    data: str

class _TextBlock(TypedDict):
    type: Literal["text"]
    text: str

class _ImageBlock(TypedDict):
    type: Literal["image"]
    source: _ImageSource

class _ToolUseBlock(TypedDict):
    type: Literal["tool_use"]
    id: str
    name: str
    input: Any

class _ToolResultBlock(TypedDict):
    type: Literal["tool_result"]
    tool_use_id: str
    # A plain text, or a list of text and image parts shaped as those blocks.
    content: Union[str, Sequence[Union[_TextBlock, _ImageBlock]]]
    # Always written by history(); may be left out of a history passed in.
    is_error: NotRequired[Optional[bool]]

# The two thinking kinds come only from the model's replies and go back unchanged.
class _ThinkingBlock(TypedDict):
    type: Literal["thinking"]
    thinking: str
    signature: str

class _RedactedThinkingBlock(TypedDict):
    type: Literal["redacted_thinking"]
    data: str

_ContentBlock = Union[_TextBlock, _ImageBlock, _ToolUseBlock, _ToolResultBlock, _ThinkingBlock, _RedactedThinkingBlock]

# A history message as the session stores it: {"role": ..., "content": [block, ...]}.
# The role is not limited; the session itself writes "user" and "assistant".
class _Message(TypedDict):
    role: str
    content: Sequence[_ContentBlock]
    reasoning_content: NotRequired[Optional[str]]

_History = Sequence[_Message]

# An image attachment: the image's bytes (bytes, or any iterable of ints 0-255) and its media type.
class _Attachment(TypedDict):
    data: Union[bytes, Iterable[int]]
    media_type: str

# One entry of mcp_status().
class _McpServerStatus(TypedDict):
    connected: bool
    tool_count: int
    error: Optional[str]

# register_hook's matcher and config: every key may be left out.
class _HookMatcher(TypedDict, total=False):
    tool: str
    path_pattern: str
    command_pattern: str
    session_id: str
    skill: str

class _HookConfig(TypedDict, total=False):
    priority: int
    timeout_ms: int
    async_execution: bool
    max_retries: int

# What a hook handler is given: {"event_type": ..., "payload": {...}}, the
# payload's keys by the event's kind.
class _HookToolResult(TypedDict):
    success: bool
    output: str
    exit_code: int
    duration_ms: int

class _HookToolCall(TypedDict):
    name: str
    args: Any

class _HookTokenUsage(TypedDict):
    prompt_tokens: int
    completion_tokens: int
    total_tokens: int

class _PreToolUsePayload(TypedDict):
    session_id: str
    tool: str
    args: Any
    working_directory: str
    recent_tools: list[str]

class _PostToolUsePayload(TypedDict):
    session_id: str
    tool: str
    args: Any
    result: _HookToolResult

class _GenerateStartPayload(TypedDict):
    session_id: str
    prompt: str
    system_prompt: Optional[str]
    model_provider: str
    model_name: str
    available_tools: list[str]

class _GenerateEndPayload(TypedDict):
    session_id: str
    prompt: str
    response_text: str
    tool_calls: list[_HookToolCall]
    usage: _HookTokenUsage
    duration_ms: int

class _SessionStartPayload(TypedDict):
    session_id: str
    system_prompt: Optional[str]
    model_provider: str
    model_name: str

class _SessionEndPayload(TypedDict):
    session_id: str
    total_tokens: int
    total_tool_calls: int
    duration_ms: int

class _SkillLoadPayload(TypedDict):
    skill_name: str
    tool_names: list[str]
    version: Optional[str]
    description: Optional[str]
    loaded_at: int

class _SkillUnloadPayload(TypedDict):
    skill_name: str
    tool_names: list[str]
    duration_ms: int

class _PrePromptPayload(TypedDict):
    session_id: str
    prompt: str
    system_prompt: Optional[str]
    message_count: int

class _PostResponsePayload(TypedDict):
    session_id: str
    response_text: str
    tool_calls_count: int
    usage: _HookTokenUsage
    duration_ms: int

class _OnErrorPayload(TypedDict):
    session_id: str
    error_type: Literal["tool_failure", "llm_failure", "permission_denied", "timeout", "other"]
    error_message: str
    context: Any

class _PreToolUseEvent(TypedDict):
    event_type: Literal["pre_tool_use"]
    payload: _PreToolUsePayload

class _PostToolUseEvent(TypedDict):
    event_type: Literal["post_tool_use"]
    payload: _PostToolUsePayload

class _GenerateStartEvent(TypedDict):
    event_type: Literal["generate_start"]
    payload: _GenerateStartPayload

class _GenerateEndEvent(TypedDict):
    event_type: Literal["generate_end"]
    payload: _GenerateEndPayload

class _SessionStartEvent(TypedDict):
    event_type: Literal["session_start"]
    payload: _SessionStartPayload

class _SessionEndEvent(TypedDict):
    event_type: Literal["session_end"]
    payload: _SessionEndPayload

class _SkillLoadEvent(TypedDict):
    event_type: Literal["skill_load"]
    payload: _SkillLoadPayload

class _SkillUnloadEvent(TypedDict):
    event_type: Literal["skill_unload"]
    payload: _SkillUnloadPayload

class _PrePromptEvent(TypedDict):
    event_type: Literal["pre_prompt"]
    payload: _PrePromptPayload

class _PostResponseEvent(TypedDict):
    event_type: Literal["post_response"]
    payload: _PostResponsePayload

class _OnErrorEvent(TypedDict):
    event_type: Literal["on_error"]
    payload: _OnErrorPayload

_HookEvent = Union[
    _PreToolUseEvent,
    _PostToolUseEvent,
    _GenerateStartEvent,
    _GenerateEndEvent,
    _SessionStartEvent,
    _SessionEndEvent,
    _SkillLoadEvent,
    _SkillUnloadEvent,
    _PrePromptEvent,
    _PostResponseEvent,
    _OnErrorEvent,
]

# A hook handler's answer (None continues too): "block" takes a reason,
# "retry" a delay in milliseconds.
class _HookResponse(TypedDict):
    action: Literal["continue", "skip", "block", "retry"]
    reason: NotRequired[str]
    delay_ms: NotRequired[int]

# A slash command handler's second argument.
class _CommandContext(TypedDict):
    session_id: str
    workspace: str
    model: str
    history_len: int
    total_tokens: int
    total_cost: float
    tool_names: list[str]

class _CommandInfo(TypedDict):
    name: str
    description: str
    usage: Optional[str]

class _ScheduledTaskInfo(TypedDict):
    id: str
    prompt: str
    interval_secs: int
    recurring: bool
    fire_count: int
    next_fire_in_secs: int

# The lane queue's records; a lane is named as the queue names it ("Query").
_LaneName = Literal["Control", "Query", "Execute", "Generate"]

class _ExternalTask(TypedDict):
    task_id: str
    session_id: str
    lane: _LaneName
    command_type: str
    payload: Any
    timeout_ms: int

class _LaneStatus(TypedDict):
    lane: _LaneName
    pending: int
    active: int
    max_concurrency: int
    handler_mode: Literal["Internal", "External", "Hybrid"]

class _QueueStats(TypedDict):
    total_pending: int
    total_active: int
    external_pending: int
    lanes: dict[_LaneName, _LaneStatus]

class _DeadLetter(TypedDict):
    command_id: str
    command_type: str
    lane_id: str
    error: str
    attempts: int
    failed_at: str

class _Histogram(TypedDict):
    count: int
    sum: float
    mean: float
    min: float
    max: float
    p50: float
    p90: float
    p95: float
    p99: float

class _QueueMetrics(TypedDict):
    counters: dict[str, int]
    gauges: dict[str, float]
    histograms: dict[str, _Histogram]

# A pending external task of a sub-agent; its payload is JSON text.
class _SubAgentExternalTask(TypedDict):
    task_id: str
    command_type: str
    payload: str
    lane: _LaneName

# The session memory's items and counts.
class _MemoryItem(TypedDict):
    id: str
    content: str
    timestamp: str
    importance: float
    tags: list[str]
    memory_type: Literal["episodic", "semantic", "procedural", "working"]
    metadata: dict[str, str]
    access_count: int
    last_accessed: Optional[str]

class _MemoryStats(TypedDict):
    long_term_count: int
    short_term_count: int
    working_count: int

# SubAgentEventStream.recv(): one dict per event, told apart by event_type.
class _SubAgentStarted(TypedDict):
    event_type: Literal["sub_agent_started"]
    id: str
    agent_type: str
    description: str
    config: dict[str, Any]
    parent_id: NotRequired[str]

class _SubAgentCompleted(TypedDict):
    event_type: Literal["sub_agent_completed"]
    id: str
    success: bool
    output: str
    duration_ms: int
    token_usage: NotRequired[dict[str, Any]]

class _SubAgentStateChanged(TypedDict):
    event_type: Literal["sub_agent_state_changed"]
    id: str
    # A state's name, or {"Completed": {...}} / {"Error": {...}}.
    old_state: Union[str, dict[str, Any]]
    new_state: Union[str, dict[str, Any]]

class _SubAgentProgress(TypedDict):
    event_type: Literal["sub_agent_progress"]
    id: str
    step: int
    total_steps: int
    message: str

class _PlanningStarted(TypedDict):
    event_type: Literal["planning_started"]
    id: str
    goal: str

class _PlanningCompleted(TypedDict):
    event_type: Literal["planning_completed"]
    id: str
    plan: dict[str, Any]

class _ToolExecutionStarted(TypedDict):
    event_type: Literal["tool_execution_started"]
    id: str
    tool_id: str
    tool_name: str
    args: Any

class _ToolExecutionCompleted(TypedDict):
    event_type: Literal["tool_execution_completed"]
    id: str
    tool_id: str
    tool_name: str
    result: str
    exit_code: int
    duration_ms: int

class _ControlSignalReceived(TypedDict):
    event_type: Literal["control_signal_received"]
    id: str
    signal: Any

class _ControlSignalApplied(TypedDict):
    event_type: Literal["control_signal_applied"]
    id: str
    signal: Any
    success: bool
    error: NotRequired[str]

class _SubAgentExternalTaskPending(TypedDict):
    event_type: Literal["external_task_pending"]
    id: str
    task_id: str
    lane: _LaneName
    command_type: str
    payload: Any
    timeout_ms: int

class _SubAgentExternalTaskCompleted(TypedDict):
    event_type: Literal["external_task_completed"]
    id: str
    task_id: str
    success: bool

# An event of the sub-agent's own run, relayed: "type" names its kind (as
# the agent's event records name it, e.g. "text_delta", "tool_end") and its
# other keys, which differ by that kind, stand beside it; "id" is the relayed
# event's own when it has one (a tool call's), else the sub-agent's. Read
# those keys after `cast(dict[str, Any], event)`.
class _SubAgentInternalEvent(TypedDict):
    event_type: Literal["sub_agent_internal_event"]
    id: str
    type: str

_SubAgentEvent = Union[
    _SubAgentStarted,
    _SubAgentCompleted,
    _SubAgentStateChanged,
    _SubAgentProgress,
    _PlanningStarted,
    _PlanningCompleted,
    _ToolExecutionStarted,
    _ToolExecutionCompleted,
    _ControlSignalReceived,
    _ControlSignalApplied,
    _SubAgentExternalTaskPending,
    _SubAgentExternalTaskCompleted,
    _SubAgentInternalEvent,
]

_MemoryStore = FileMemoryStore
_SessionStore = Union[FileSessionStore, MemorySessionStore]
_QlxTransport = Union[StdioTransport, HttpTransport, WebSocketTransport, UnixSocketTransport]

def builtin_skills() -> list[SkillInfo]: ...

class Agent:
    @staticmethod
    def create(config_source: str) -> Agent: ...
    def refresh_mcp_tools(self) -> None: ...
    def session(
        self,
        workspace: str,
        options: Optional[SessionOptions] = None,
        model: Optional[str] = None,
        builtin_skills: Optional[bool] = None,
        skill_dirs: Optional[_Texts] = None,
        agent_dirs: Optional[_Texts] = None,
        queue_config: Optional[SessionQueueConfig] = None,
        permissive: Optional[bool] = None,
        planning: Optional[bool] = None,
        goal_tracking: Optional[bool] = None,
        max_parse_retries: Optional[int] = None,
        tool_timeout_ms: Optional[int] = None,
        circuit_breaker_threshold: Optional[int] = None,
    ) -> Session: ...
    def resume_session(self, session_id: str, options: SessionOptions) -> Session: ...
    def session_for_agent(
        self,
        workspace: str,
        agent_name: str,
        agent_dirs: Optional[_Texts] = None,
        options: Optional[SessionOptions] = None,
    ) -> Session: ...

class Session:
    @property
    def session_id(self) -> str: ...
    @property
    def workspace(self) -> str: ...
    @property
    def init_warning(self) -> Optional[str]: ...
    @property
    def has_memory(self) -> bool: ...
    # Prompts
    def send(self, prompt: str, history: Optional[_History] = None) -> AgentResult: ...
    def stream(self, prompt: str, history: Optional[_History] = None) -> EventStream: ...
    def send_with_attachments(
        self, prompt: str, attachments: Sequence[_Attachment], history: Optional[_History] = None
    ) -> AgentResult: ...
    def stream_with_attachments(
        self, prompt: str, attachments: Sequence[_Attachment], history: Optional[_History] = None
    ) -> EventStream: ...
    def btw(self, question: str) -> BtwResult: ...
    def history(self) -> list[_Message]: ...
    def save(self) -> None: ...
    def cancel(self) -> None: ...
    # Direct tool calls
    def tool(self, name: str, args: dict[str, Any]) -> ToolResult: ...
    def read_file(self, path: str) -> str: ...
    def bash(self, command: str) -> str: ...
    def glob(self, pattern: str) -> list[str]: ...
    def grep(self, pattern: str) -> str: ...
    def git(
        self,
        command: str,
        subcommand: Optional[str] = None,
        name: Optional[str] = None,
        path: Optional[str] = None,
        new_branch: bool = True,
        base: Optional[str] = None,
        force: bool = False,
        max_count: Optional[int] = None,
        message: Optional[str] = None,
        include_untracked: bool = False,
        target: Optional[str] = None,
        reference: Optional[str] = None,
    ) -> ToolResult: ...
    def run_team(
        self,
        goal: str,
        lead_agent: str = "general",
        worker_agent: str = "general",
        reviewer_agent: str = "general",
        max_steps: Optional[int] = None,
    ) -> ToolResult: ...
    def tool_names(self) -> list[str]: ...
    # Hooks
    def register_hook(
        self,
        hook_id: str,
        event_type: _HookEventKind,
        matcher: Optional[_HookMatcher] = None,
        config: Optional[_HookConfig] = None,
        handler: Optional[Callable[[_HookEvent], Optional[_HookResponse]]] = None,
    ) -> None: ...
    def unregister_hook(self, hook_id: str) -> bool: ...
    def hook_count(self) -> int: ...
    # Lane queue
    def submit(self, lane: _Lane, callable: Callable[[], _T]) -> _T: ...
    def submit_batch(self, lane: _Lane, callables: Sequence[Callable[[], _T]]) -> list[_T]: ...
    def set_lane_handler(self, lane: _Lane, mode: _HandlerMode = "internal", timeout_ms: int = 60000) -> None: ...
    def complete_external_task(
        self, task_id: str, success: bool = True, result: Any = None, error: Optional[str] = None
    ) -> bool: ...
    def pending_external_tasks(self) -> list[_ExternalTask]: ...
    def queue_stats(self) -> _QueueStats: ...
    def dead_letters(self) -> list[_DeadLetter]: ...
    def queue_metrics(self) -> Optional[_QueueMetrics]: ...
    def has_queue(self) -> bool: ...
    # MCP servers and agent definitions
    def add_mcp_server(
        self,
        name: str,
        transport: _McpTransport = "stdio",
        command: Optional[str] = None,
        args: Optional[_Texts] = None,
        url: Optional[str] = None,
        headers: Optional[dict[str, str]] = None,
        env: Optional[dict[str, str]] = None,
        timeout_ms: Optional[int] = None,
    ) -> int: ...
    def remove_mcp_server(self, name: str) -> None: ...
    def mcp_status(self) -> dict[str, _McpServerStatus]: ...
    def register_agent_dir(self, path: str) -> int: ...
    # Memory
    def remember_success(self, task: str, tools: _Texts, result: str) -> None: ...
    def remember_failure(self, task: str, error: str, tools: _Texts) -> None: ...
    def recall_similar(self, query: str, limit: int = 5) -> list[_MemoryItem]: ...
    def recall_by_tags(self, tags: _Texts, limit: int = 10) -> list[_MemoryItem]: ...
    def memory_recent(self, limit: int = 10) -> list[_MemoryItem]: ...
    def memory_stats(self) -> _MemoryStats: ...
    def get_working(self) -> list[_MemoryItem]: ...
    def clear_working(self) -> None: ...
    def get_short_term(self) -> list[_MemoryItem]: ...
    def clear_short_term(self) -> None: ...
    # Slash commands and scheduled prompts
    def list_commands(self) -> list[_CommandInfo]: ...
    def register_command(
        self, name: str, description: str, handler: Callable[[str, _CommandContext], str]
    ) -> None: ...
    def schedule_task(self, prompt: str, interval_secs: int) -> str: ...
    def list_scheduled_tasks(self) -> list[_ScheduledTaskInfo]: ...
    def cancel_scheduled_task(self, task_id: str) -> bool: ...

class AgentResult:
    @property
    def text(self) -> str: ...
    @property
    def tool_calls_count(self) -> int: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def completion_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def stop_reason(self) -> Optional[str]: ...

class AgentEvent:
    # One of _EventKind (the EventType constants among them); the attributes an
    # event does not carry are None.
    @property
    def event_type(self) -> _EventKind: ...
    @property
    def text(self) -> Optional[str]: ...
    @property
    def tool_name(self) -> Optional[str]: ...
    @property
    def tool_id(self) -> Optional[str]: ...
    @property
    def tool_output(self) -> Optional[str]: ...
    @property
    def exit_code(self) -> Optional[int]: ...
    @property
    def turn(self) -> Optional[int]: ...
    @property
    def prompt(self) -> Optional[str]: ...
    @property
    def error(self) -> Optional[str]: ...
    @property
    def total_tokens(self) -> Optional[int]: ...
    @property
    def question(self) -> Optional[str]: ...
    @property
    def answer(self) -> Optional[str]: ...
    @property
    def stop_reason(self) -> Optional[str]: ...

class EventStream:
    """The events of one run, read with `for` or `async for`."""
    def __iter__(self) -> EventStream: ...
    def __next__(self) -> AgentEvent: ...
    def __aiter__(self) -> EventStream: ...
    async def __anext__(self) -> AgentEvent: ...

class EventType:
    START: ClassVar[Literal["start"]]
    TURN_START: ClassVar[Literal["turn_start"]]
    TEXT_DELTA: ClassVar[Literal["text_delta"]]
    TOOL_START: ClassVar[Literal["tool_start"]]
    TOOL_END: ClassVar[Literal["tool_end"]]
    TOOL_OUTPUT_DELTA: ClassVar[Literal["tool_output_delta"]]
    TURN_END: ClassVar[Literal["turn_end"]]
    END: ClassVar[Literal["end"]]
    ERROR: ClassVar[Literal["error"]]
    CONFIRMATION_REQUIRED: ClassVar[Literal["confirmation_required"]]
    CONFIRMATION_RECEIVED: ClassVar[Literal["confirmation_received"]]
    CONFIRMATION_TIMEOUT: ClassVar[Literal["confirmation_timeout"]]
    EXTERNAL_TASK_PENDING: ClassVar[Literal["external_task_pending"]]
    EXTERNAL_TASK_COMPLETED: ClassVar[Literal["external_task_completed"]]
    PERMISSION_DENIED: ClassVar[Literal["permission_denied"]]

class BtwResult:
    @property
    def question(self) -> str: ...
    @property
    def answer(self) -> str: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def completion_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...

class ToolResult:
    @property
    def name(self) -> str: ...
    @property
    def output(self) -> str: ...
    @property
    def exit_code(self) -> int: ...
    @property
    def metadata_json(self) -> Optional[str]: ...
    @property
    def metadata(self) -> Any: ...
    # The metadata's "results" and "llm_blocks" members as the tool wrote them
    # (None without metadata), and the same read into their classes.
    @property
    def agentic_search_results(self) -> Optional[list[Any]]: ...
    @property
    def agentic_search_results_info(self) -> list[AgenticSearchResult]: ...
    @property
    def agentic_parse_llm_blocks(self) -> Any: ...
    @property
    def agentic_parse_llm_blocks_info(self) -> list[AgenticParseLlmBlock]: ...

class AgenticSearchScore:
    @property
    def base(self) -> Optional[float]: ...
    @property
    def path_signal(self) -> Optional[float]: ...
    @property
    def idf_boost(self) -> Optional[float]: ...
    @property
    def file_type_boost(self) -> Optional[float]: ...
    @property
    def unique_keywords_matched(self) -> Optional[int]: ...

class AgenticSearchMatch:
    @property
    def line_number(self) -> Optional[int]: ...
    @property
    def content(self) -> Optional[str]: ...
    @property
    def locator(self) -> Optional[str]: ...
    @property
    def context_before(self) -> list[str]: ...
    @property
    def context_after(self) -> list[str]: ...

class AgenticSearchSampledLine:
    @property
    def line_number(self) -> Optional[int]: ...
    @property
    def content(self) -> Optional[str]: ...
    @property
    def locator(self) -> Optional[str]: ...
    @property
    def distance(self) -> Optional[int]: ...
    @property
    def weight(self) -> Optional[float]: ...

class AgenticParseLlmBlockLocation:
    @property
    def source(self) -> Optional[str]: ...
    @property
    def page(self) -> Optional[int]: ...
    @property
    def ordinal(self) -> Optional[int]: ...
    @property
    def display(self) -> Optional[str]: ...

class AgenticParseLlmBlock:
    @property
    def index(self) -> Optional[int]: ...
    @property
    def kind(self) -> Optional[str]: ...
    @property
    def label(self) -> Optional[str]: ...
    @property
    def location(self) -> Optional[AgenticParseLlmBlockLocation]: ...

class AgenticSearchResult:
    @property
    def path(self) -> Optional[str]: ...
    @property
    def file_type(self) -> Optional[str]: ...
    @property
    def relevance(self) -> Optional[float]: ...
    @property
    def evidence_score(self) -> Optional[float]: ...
    @property
    def match_count(self) -> Optional[int]: ...
    @property
    def sampled_line_count(self) -> Optional[int]: ...
    @property
    def score(self) -> Optional[AgenticSearchScore]: ...
    @property
    def matches(self) -> list[AgenticSearchMatch]: ...
    @property
    def sampled_lines(self) -> list[AgenticSearchSampledLine]: ...

class SkillInfo:
    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> str: ...

# ---- session options and the value classes they take ----

class FileMemoryStore:
    def __init__(self, dir: str) -> None: ...
    dir: str

class FileSessionStore:
    def __init__(self, dir: str) -> None: ...
    dir: str

class MemorySessionStore:
    def __init__(self) -> None: ...

class DefaultSecurityProvider:
    def __init__(self) -> None: ...

class SkillPlugin:
    def __init__(self, name: str, skills: Optional[_Texts] = None) -> None: ...
    name: str
    skills: list[str]

class StdioTransport:
    def __init__(self, program: str, args: _Texts) -> None: ...
    program: str
    args: list[str]

class HttpTransport:
    def __init__(self, url: str, auth_token: Optional[str] = None) -> None: ...
    url: str
    auth_token: Optional[str]

class WebSocketTransport:
    def __init__(self, url: str, auth_token: Optional[str] = None) -> None: ...
    url: str
    auth_token: Optional[str]

class UnixSocketTransport:
    def __init__(self, path: str) -> None: ...
    path: str

class SessionOptions:
    def __init__(self) -> None: ...
    model: Optional[str]
    builtin_skills: bool
    skill_dirs: list[str]
    agent_dirs: list[str]
    queue_config: Optional[SessionQueueConfig]
    auto_compact: bool
    auto_compact_threshold: Optional[float]
    memory_store: Optional[_MemoryStore]
    session_store: Optional[_SessionStore]
    security_provider: Optional[DefaultSecurityProvider]
    plugins: list[SkillPlugin]
    role: Optional[str]
    guidelines: Optional[str]
    response_style: Optional[str]
    extra: Optional[str]
    max_tool_rounds: Optional[int]
    planning: bool
    goal_tracking: bool
    max_parse_retries: Optional[int]
    tool_timeout_ms: Optional[int]
    circuit_breaker_threshold: Optional[int]
    temperature: Optional[float]
    thinking_budget: Optional[int]
    continuation_enabled: Optional[bool]
    max_continuation_turns: Optional[int]
    session_id: Optional[str]
    auto_save: bool
    qlx_transport: Optional[_QlxTransport]
    def add_instruction(self, name: str, content: str) -> None: ...
    def add_persona(self, name: str, content: str) -> None: ...

class SessionQueueConfig:
    def __init__(self) -> None: ...
    query_max_concurrency: int
    def with_lane_features(self) -> None: ...
    def set_query_concurrency(self, n: int) -> None: ...
    def set_execute_concurrency(self, n: int) -> None: ...
    def set_generate_concurrency(self, n: int) -> None: ...
    def enable_dlq(self, max_size: Optional[int] = None) -> None: ...
    def enable_metrics(self) -> None: ...
    def enable_alerts(self) -> None: ...
    def set_timeout(self, timeout_ms: int) -> None: ...
    def set_lane_handler(self, lane: _Lane, mode: _HandlerMode, timeout_ms: int = 60000) -> None: ...

class SearchConfig:
    def __init__(self, timeout: int = 10, health: Optional[SearchHealthConfig] = None) -> None: ...
    timeout: int
    health: Optional[SearchHealthConfig]
    def set_engine(self, name: str, config: SearchEngineConfig) -> None: ...
    def get_engine(self, name: str) -> Optional[SearchEngineConfig]: ...
    def engine_names(self) -> list[str]: ...

class SearchEngineConfig:
    def __init__(self, enabled: bool = True, weight: float = 1.0, timeout: Optional[int] = None) -> None: ...
    enabled: bool
    weight: float
    timeout: Optional[int]

class SearchHealthConfig:
    def __init__(self, max_failures: int = 3, suspend_seconds: int = 60) -> None: ...
    max_failures: int
    suspend_seconds: int

# ---- teams ----

class TeamConfig:
    def __init__(
        self, max_tasks: int = 50, channel_buffer: int = 128, max_rounds: int = 10, poll_interval_ms: int = 200
    ) -> None: ...
    max_tasks: int
    channel_buffer: int
    max_rounds: int
    poll_interval_ms: int

class TeamTask:
    @property
    def id(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def posted_by(self) -> str: ...
    @property
    def assigned_to(self) -> Optional[str]: ...
    @property
    def status(self) -> str: ...
    @property
    def result(self) -> Optional[str]: ...
    @property
    def created_at(self) -> int: ...
    @property
    def updated_at(self) -> int: ...

class TeamRunResult:
    @property
    def done_tasks(self) -> list[TeamTask]: ...
    @property
    def rejected_tasks(self) -> list[TeamTask]: ...
    @property
    def rounds(self) -> int: ...

class TeamTaskBoard:
    def post(self, description: str, posted_by: str, assign_to: Optional[str] = None) -> Optional[str]: ...
    def claim(self, member_id: str) -> Optional[TeamTask]: ...
    def complete(self, task_id: str, result: str) -> bool: ...
    def approve(self, task_id: str) -> bool: ...
    def reject(self, task_id: str) -> bool: ...
    def get(self, task_id: str) -> Optional[TeamTask]: ...
    def by_status(self, status: str) -> list[TeamTask]: ...
    def by_assignee(self, member_id: str) -> list[TeamTask]: ...
    def stats(self) -> tuple[int, int, int, int, int]: ...
    def __len__(self) -> int: ...

class Team:
    def __init__(self, name: str, config: Optional[TeamConfig] = None) -> None: ...
    def add_member(self, member_id: str, role: str) -> None: ...
    def remove_member(self, member_id: str) -> bool: ...
    def member_count(self) -> int: ...
    def task_board(self) -> TeamTaskBoard: ...

class TeamRunner:
    def __init__(self, team: Team) -> None: ...
    @staticmethod
    def create(agent: Agent, workspace: str, agent_dirs: Optional[_Texts] = None) -> TeamRunner: ...
    def add_lead(
        self,
        agent_name: str,
        *,
        workspace: Optional[str] = None,
        model: Optional[str] = None,
        role: Optional[str] = None,
        guidelines: Optional[str] = None,
        response_style: Optional[str] = None,
        extra: Optional[str] = None,
        max_tool_rounds: Optional[int] = None,
    ) -> None: ...
    def add_worker(
        self,
        agent_name: str,
        *,
        workspace: Optional[str] = None,
        model: Optional[str] = None,
        role: Optional[str] = None,
        guidelines: Optional[str] = None,
        response_style: Optional[str] = None,
        extra: Optional[str] = None,
        max_tool_rounds: Optional[int] = None,
    ) -> None: ...
    def add_reviewer(
        self,
        agent_name: str,
        *,
        workspace: Optional[str] = None,
        model: Optional[str] = None,
        role: Optional[str] = None,
        guidelines: Optional[str] = None,
        response_style: Optional[str] = None,
        extra: Optional[str] = None,
        max_tool_rounds: Optional[int] = None,
    ) -> None: ...
    def bind_session(self, member_id: str, session: Session) -> None: ...
    def bind_agent(
        self, member_id: str, agent: Agent, workspace: str, agent_name: str, agent_dirs: Optional[_Texts] = None
    ) -> None: ...
    def task_board(self) -> TeamTaskBoard: ...
    def run_until_done(self, goal: str) -> TeamRunResult: ...

# ---- orchestrator and sub-agents ----

class Orchestrator:
    @staticmethod
    def create(agent: Optional[Agent] = None) -> Orchestrator: ...
    def spawn_subagent(self, config: SubAgentConfig) -> SubAgentHandle: ...
    def spawn(self, slot: AgentSlot) -> SubAgentHandle: ...
    def active_count(self) -> int: ...
    def list_subagents(self) -> list[SubAgentInfo]: ...
    def get_subagent_info(self, id: str) -> Optional[SubAgentInfo]: ...
    def get_active_activities(self) -> list[tuple[str, SubAgentActivity]]: ...
    def get_all_states(self) -> list[tuple[str, str]]: ...
    def pause_subagent(self, id: str) -> None: ...
    def resume_subagent(self, id: str) -> None: ...
    def cancel_subagent(self, id: str) -> None: ...
    def wait_all(self) -> None: ...
    def pending_external_tasks_for(self, subagent_id: str) -> list[_SubAgentExternalTask]: ...
    def complete_external_task(
        self, subagent_id: str, task_id: str, success: bool, result: Any = None, error: Optional[str] = None
    ) -> bool: ...
    def run_team(self, goal: str, workspace: str, slots: Sequence[AgentSlot]) -> TeamRunResult: ...

class SubAgentConfig:
    def __init__(
        self,
        agent_type: str,
        prompt: str,
        description: Optional[str] = None,
        permissive: bool = False,
        permissive_deny: Optional[_Texts] = None,
        max_steps: Optional[int] = None,
        timeout_ms: Optional[int] = None,
        parent_id: Optional[str] = None,
        workspace: Optional[str] = None,
        agent_dirs: Optional[_Texts] = None,
        skill_dirs: Optional[_Texts] = None,
        lane_config: Optional[SessionQueueConfig] = None,
    ) -> None: ...
    agent_type: str
    description: str
    prompt: str
    permissive: bool
    permissive_deny: list[str]
    max_steps: Optional[int]
    timeout_ms: Optional[int]
    parent_id: Optional[str]
    workspace: Optional[str]
    agent_dirs: list[str]
    skill_dirs: list[str]
    lane_config: Optional[SessionQueueConfig]

class AgentSlot:
    def __init__(
        self,
        agent_type: str,
        prompt: str,
        role: Optional[str] = None,
        description: Optional[str] = None,
        permissive: bool = False,
        permissive_deny: Optional[_Texts] = None,
        max_steps: Optional[int] = None,
        timeout_ms: Optional[int] = None,
        parent_id: Optional[str] = None,
        workspace: Optional[str] = None,
        agent_dirs: Optional[_Texts] = None,
        skill_dirs: Optional[_Texts] = None,
        lane_config: Optional[SessionQueueConfig] = None,
    ) -> None: ...

class SubAgentHandle:
    @property
    def id(self) -> str: ...
    def state(self) -> str: ...
    def activity(self) -> SubAgentActivity: ...
    def pause(self) -> None: ...
    def resume(self) -> None: ...
    def cancel(self) -> None: ...
    def wait(self) -> str: ...
    def events(self) -> SubAgentEventStream: ...

class SubAgentEventStream:
    def recv(self, timeout_ms: Optional[int] = None) -> Optional[_SubAgentEvent]: ...

class SubAgentInfo:
    @property
    def id(self) -> str: ...
    @property
    def agent_type(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def state(self) -> str: ...
    @property
    def parent_id(self) -> Optional[str]: ...
    @property
    def created_at(self) -> int: ...
    @property
    def updated_at(self) -> int: ...
    @property
    def current_activity(self) -> Optional[SubAgentActivity]: ...

class SubAgentActivity:
    @property
    def activity_type(self) -> str: ...
    @property
    def data(self) -> Optional[str]: ...

# ---- tasks, progress and idle data ----

class TaskId:
    def __init__(self, id: str) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    def __hash__(self) -> int: ...

class TaskStatus:
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class TaskType: ...

class Task:
    @property
    def id(self) -> str: ...
    @property
    def kind(self) -> TaskType: ...
    @property
    def status(self) -> TaskStatus: ...
    @property
    def description(self) -> str: ...
    @property
    def tool_use_id(self) -> Optional[str]: ...
    @property
    def parent_id(self) -> Optional[str]: ...
    @property
    def child_ids(self) -> list[str]: ...
    @property
    def error(self) -> Optional[str]: ...

class TaskResult:
    @property
    def task_id(self) -> str: ...
    @property
    def output(self) -> Optional[str]: ...
    @property
    def duration_ms(self) -> int: ...

class TaskTokenUsage:
    def __init__(
        self, input_tokens: int = 0, output_tokens: int = 0, cache_read_tokens: int = 0, cache_write_tokens: int = 0
    ) -> None: ...
    input_tokens: int
    output_tokens: int
    cache_read_tokens: int
    cache_write_tokens: int
    def total(self) -> int: ...

class ToolActivity:
    @property
    def tool_name(self) -> str: ...
    @property
    def timestamp(self) -> str: ...
    @property
    def args_summary(self) -> str: ...
    @property
    def success(self) -> bool: ...

class AgentProgress:
    @property
    def tool_counts(self) -> dict[str, int]: ...
    @property
    def total_tool_calls(self) -> int: ...
    @property
    def token_usage(self) -> TaskTokenUsage: ...
    @property
    def recent_activities(self) -> list[ToolActivity]: ...
    @property
    def elapsed_ms(self) -> int: ...
    @property
    def running(self) -> bool: ...

class ProgressTracker:
    @property
    def total_tool_calls(self) -> int: ...
    @property
    def token_usage(self) -> TaskTokenUsage: ...
    @property
    def elapsed_ms(self) -> int: ...
    def progress(self) -> AgentProgress: ...

class IdlePhase:
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class IdleToolCall:
    @property
    def name(self) -> str: ...
    @property
    def args_summary(self) -> str: ...
    @property
    def success(self) -> bool: ...

class IdleTurn:
    @property
    def text(self) -> str: ...
    @property
    def tool_calls(self) -> list[IdleToolCall]: ...
    @property
    def touched_files(self) -> list[str]: ...
    @property
    def input_tokens(self) -> int: ...
    @property
    def output_tokens(self) -> int: ...

class EpisodicEntry:
    @property
    def timestamp(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def related_files(self) -> list[str]: ...
    @property
    def importance(self) -> float: ...

class MemoryUpdate:
    @property
    def semantic_facts(self) -> list[str]: ...
    @property
    def episodic_entries(self) -> list[EpisodicEntry]: ...
    @property
    def procedural_updates(self) -> list[str]: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...

class IdleTask:
    @property
    def id(self) -> str: ...
    @property
    def phase(self) -> IdlePhase: ...
    @property
    def reason(self) -> str: ...
    @property
    def turns(self) -> list[IdleTurn]: ...
    @property
    def touched_files(self) -> list[str]: ...
    @property
    def error(self) -> Optional[str]: ...
    def recent_turns(self, count: int) -> list[IdleTurn]: ...

# ---- harness data ----

class QlxEventType:
    def __init__(self, event_type: str) -> None: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class Fact:
    def __init__(self, content: str, source: str, confidence: float) -> None: ...
    @property
    def content(self) -> str: ...
    @property
    def source(self) -> str: ...
    @property
    def confidence(self) -> float: ...

class MemorySummary:
    def __init__(self, memory_type: str, total_items: int, recent_topics: _Texts) -> None: ...
    @property
    def memory_type(self) -> str: ...
    @property
    def total_items(self) -> int: ...
    @property
    def recent_topics(self) -> list[str]: ...

class SessionStats:
    def __init__(self, total_actions: int, total_tokens: int, duration_ms: int, error_count: int) -> None: ...
    @property
    def total_actions(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...
    @property
    def duration_ms(self) -> int: ...
    @property
    def error_count(self) -> int: ...

class IdleDecision:
    def __init__(self, decision: str, reason: Optional[str] = None) -> None: ...
    def is_allow(self) -> bool: ...
    def is_defer(self) -> bool: ...
    def get_reason(self) -> Optional[str]: ...
    def __eq__(self, other: object) -> bool: ...
    def __ne__(self, other: object) -> bool: ...
    __hash__: ClassVar[None]  # type: ignore[assignment]

class QlxEventContext:
    def __init__(
        self,
        recent_facts: Optional[Sequence[Fact]] = None,
        memory_summary: Optional[MemorySummary] = None,
        session_stats: Optional[SessionStats] = None,
        current_task: Optional[str] = None,
        capabilities: Optional[dict[str, str]] = None,
    ) -> None: ...
    @property
    def recent_facts(self) -> Optional[list[Fact]]: ...
    @property
    def memory_summary(self) -> Optional[MemorySummary]: ...
    @property
    def session_stats(self) -> Optional[SessionStats]: ...
    @property
    def current_task(self) -> Optional[str]: ...
    @property
    def capabilities(self) -> Optional[dict[str, str]]: ...
