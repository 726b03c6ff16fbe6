# Types of the keltolib extension module, shipped beside it as a stub-only
# package: type checkers find `keltolib-stubs` in site-packages where they
# would not find a `keltolib.pyi` next to a single-file extension.
#
# The module itself is the truth: tests/python/test_stubs.py compares every
# name, parameter, default and docstring here with it, and the results of
# every method with the return types below.
#
# Every asynchronous method returns an asyncio future at once; they are typed
# as Awaitable, the promise callers may rely on (await, gather, wait_for).
# `tuple[()]` is the empty tuple a method resolves to when it has nothing to
# return.

from collections.abc import Awaitable, Sequence
from typing import Literal, final

__all__ = [
    "KeltoClient",
    "Subscription",
    "BlobInfo",
    "ScheduleInfo",
    "SchedulePage",
    "SessionInfo",
    "ApiKeyInfo",
    "BackendInfo",
    "ApiKey",
    "Job",
    "Decision",
    "QueueDepth",
    "ScanPage",
    "BlobListPage",
    "KeltoError",
    "NotFoundError",
    "InvalidError",
    "LimitError",
    "PreconditionError",
    "UnavailableError",
    "ConfigError",
    "BackendError",
]

@final
class KeltoClient:
    """A Kelto client: one Postgres pool, every primitive, driven on a shared async
    runtime. Construct with `await KeltoClient.init()`, which reads `kelto.toml`."""

    # --- lifecycle ---
    @staticmethod
    def init() -> Awaitable[KeltoClient]:
        """Read `kelto.toml` from the current directory and build the client from it.
        The file is the single source of configuration; its string values may reference the
        environment as `${VAR}` / `${VAR:-default}`. The system database is migrated at
        start-up. `await` it."""
    @staticmethod
    def init_from(path: str) -> Awaitable[KeltoClient]:
        """Like `init`, but reads the `kelto.toml` at `path` instead of the one in the current
        directory. `await` it."""
    def maintain(self) -> Awaitable[tuple[()]]:
        """Run periodic housekeeping once: sweep expired kv keys, settled or dead queue jobs,
        stale ratelimit buckets and expired sessions. Call it on an interval alongside
        `run_scheduler_once`."""
    def postgres_url(self) -> str:
        """The resolved connection string of Kelto's system database — the configured
        `[postgres] url`, or the DSN an embedded server minted at init. Contains
        credentials; use it to point the app's own tables/pool at the same database
        (the only way to reach an embedded server from outside Kelto)."""
    def backend_report(self) -> list[BackendInfo]:
        """A backend report: which provider powers each primitive (for health pages/logs)."""

    # --- key-value store ---
    def kv_set(
        self,
        key: str,
        value: str,
        ttl_seconds: float | None = None,
        if_not_exists: bool | None = None,
        if_exists: bool | None = None,
    ) -> Awaitable[bool]:
        """`SET key value`, stored as UTF-8, expiring after `ttl_seconds` when given.
        `if_not_exists` writes only an absent key, `if_exists` only a live one (it wins
        when both are set). Returns whether the write happened."""
    def kv_get(self, key: str) -> Awaitable[str | None]:
        """`GET key` → the value as a string (invalid UTF-8 replaced by U+FFFD), or `None`
        if missing/expired. `kv_get_bytes` returns the stored bytes unchanged."""
    def kv_set_bytes(
        self,
        key: str,
        value: bytes | bytearray | Sequence[int],
        ttl_seconds: float | None = None,
        if_not_exists: bool | None = None,
    ) -> Awaitable[bool]:
        """`SET key` with raw value bytes (lossless, unlike `kv_set`). Returns whether
        the write happened."""
    def kv_get_bytes(self, key: str) -> Awaitable[bytes | None]:
        """`GET key` → the raw value bytes, or `None`. Lossless, unlike `kv_get`."""
    def kv_mget(self, keys: Sequence[str]) -> Awaitable[list[str | None]]:
        """`MGET keys` → a list with one slot per input key (the value as a string, or
        `None` if missing/expired), in input order. One round-trip."""
    def kv_incr(self, key: str, by: int) -> Awaitable[int]:
        """`INCRBY key by` on a 64-bit counter (a missing key counts from 0). Returns the
        new value."""
    def kv_delete(self, key: str) -> Awaitable[bool]:
        """`DEL key`. `True` if a live key was removed."""
    def kv_exists(self, key: str) -> Awaitable[bool]:
        """`EXISTS key`: whether the key is live (present and not expired)."""
    def kv_scan(self, prefix: str, limit: int) -> Awaitable[list[str]]:
        """`SCAN prefix*` (first page) → up to `limit` matching keys."""
    def kv_expire(self, key: str, ttl_seconds: float) -> Awaitable[bool]:
        """`EXPIRE key ttl_seconds`. Sets/replaces the TTL on a live key; `False` if absent."""
    def kv_compare_and_swap(self, key: str, old: str | None, new_value: str) -> Awaitable[bool]:
        """Atomic compare-and-swap (string values). Writes `new_value` iff the current value
        equals `old` (`old=None` means "expected absent/expired"). Returns success."""
    def kv_scan_page(self, prefix: str, cursor: str | None = None, limit: int = 100) -> Awaitable[ScanPage]:
        """`SCAN prefix*` with cursor pagination. Returns a `ScanPage` (`keys` plus a
        next-page `cursor`); pass `cursor` back for the next page (`None` when done)."""

    # --- configuration and feature flags ---
    def config_set(self, key: str, value: str) -> Awaitable[tuple[()]]:
        """Store a configuration value."""
    def config_get(self, key: str) -> Awaitable[str | None]:
        """A configuration value: the environment variable `KELTO_CFG_<key>` when set, else
        the stored value, or `None`."""
    def config_delete(self, key: str) -> Awaitable[bool]:
        """Delete a stored configuration value. `True` if one was removed."""
    def set_flag_percent(self, key: str, percent: int) -> Awaitable[tuple[()]]:
        """Roll a flag out to `percent` (0 to 100) of targeting keys, bucketed by SHA-256."""
    def flag(self, key: str, default_value: bool, targeting_key: str | None = None) -> Awaitable[bool]:
        """Evaluate a flag for `targeting_key`. Never raises: `default_value` on any doubt
        (unknown flag, no targeting key for a rollout, backend failure)."""
    def set_flag_on(self, key: str) -> Awaitable[tuple[()]]:
        """Turn a flag on for everyone."""
    def set_flag_off(self, key: str) -> Awaitable[tuple[()]]:
        """Turn a flag off for everyone."""
    def set_flag_allow_list(self, key: str, entries: Sequence[str]) -> Awaitable[tuple[()]]:
        """Set a flag to an allow-list of targeting keys."""
    def delete_flag(self, key: str) -> Awaitable[bool]:
        """Delete a flag's rule. `True` if one was removed."""

    # --- blob storage ---
    def blob_put(self, key: str, data: bytes, content_type: str | None = None) -> Awaitable[tuple[()]]:
        """Store an object from raw `bytes` (binary-safe; no base64 needed)."""
    def blob_get(self, key: str) -> Awaitable[bytes | None]:
        """Fetch an object as raw `bytes`, or `None`."""
    def blob_presign_download(self, key: str, expires_seconds: float) -> Awaitable[str]:
        """A signed download link for `key`, valid for `expires_seconds` (at most 7 days)."""
    def blob_presign_upload(self, key: str, expires_seconds: float, max_bytes: int) -> Awaitable[str]:
        """A signed upload link for `key` accepting at most `max_bytes`, valid for
        `expires_seconds` (at most 7 days)."""
    def blob_content_type(self, key: str) -> Awaitable[str | None]:
        """An object's content type, or `None` if the object does not exist."""
    def blob_delete(self, key: str) -> Awaitable[bool]:
        """Delete an object. `True` if one was removed."""
    def blob_verify_presign(
        self, method: str, key: str, expires_epoch: int, max_bytes: int, sig: str
    ) -> Awaitable[bool]:
        """Verify a presigned URL's query params against the signing secret. Returns
        `True` only if the signature matches and the URL has not expired."""
    def blob_head(self, key: str) -> Awaitable[BlobInfo | None]:
        """Full object metadata (size, content type, etag, last-modified, user metadata),
        or `None` if the object does not exist."""
    def blob_list(self, prefix: str, cursor: str | None = None, limit: int = 100) -> Awaitable[BlobListPage]:
        """List up to `limit` objects under `prefix` in lexicographic key order, with cursor
        pagination. Returns a `BlobListPage` (`items` plus a next-page `cursor`)."""
    def blob_put_object(
        self,
        key: str,
        data: bytes,
        content_type: str | None = None,
        metadata: dict[str, str] | None = None,
    ) -> Awaitable[tuple[()]]:
        """Store an object from raw `bytes` with optional content type and user metadata."""

    # --- authentication ---
    def hash_password(self, plain: str) -> Awaitable[str]:
        """Hash a password with Argon2id into a PHC string for the application to store."""
    def verify_password(self, plain: str, hash: str) -> Awaitable[bool]:
        """Whether `plain` matches the stored PHC `hash`. A wrong password is `False`."""
    def needs_rehash(self, hash: str) -> bool:
        """Whether a stored PHC `hash` should be re-hashed (its argon2id params are below
        the current Kelto baseline). Call after a successful `verify_password`; if
        `True`, re-hash the plaintext and persist it (transparent upgrade, no reset)."""
    def create_session(
        self, user_id: str, idle_seconds: float | None = None, absolute_seconds: float | None = None
    ) -> Awaitable[str]:
        """Start a session for `user_id`; returns its token (shown once). It ends after
        `idle_seconds` without validation (default 30 minutes) or `absolute_seconds`
        (default 12 hours)."""
    def validate_session(self, token: str) -> Awaitable[str | None]:
        """The session's user id, moving its idle deadline forward, or `None` once the
        token is unknown, revoked or expired."""
    def revoke_session(self, token: str) -> Awaitable[tuple[()]]:
        """End a session."""
    def revoke_all_sessions(self, user_id: str) -> Awaitable[int]:
        """End every session of `user_id`; returns how many were ended."""
    def create_api_key(self, owner_id: str, label: str) -> Awaitable[ApiKey]:
        """Mint an `kl_` API key. Returns an `ApiKey` (id, secret, label,
        created_at_ms); the secret is shown once."""
    def verify_api_key(self, key: str) -> Awaitable[str | None]:
        """The owner id of an API key's secret, or `None` when unknown or revoked."""
    def create_token(self, user_id: str, purpose: str, ttl_seconds: float) -> Awaitable[str]:
        """Mint a single-use token scoped to `purpose` (e.g. "password-reset"), expiring
        after `ttl_seconds`; returns the opaque token (shown once)."""
    def consume_token(self, token: str, purpose: str) -> Awaitable[str | None]:
        """Atomically consume a token minted for `purpose`; returns its user id, or None
        when unknown/expired/already consumed."""
    def validate_session_info(self, token: str) -> Awaitable[SessionInfo | None]:
        """Validate a session token; returns full [`SessionInfo`] (user id + times) or
        `None`. Use `validate_session` when only the user id is needed."""
    def verify_api_key_info(self, key: str) -> Awaitable[ApiKeyInfo | None]:
        """Verify an API key; returns full non-secret [`ApiKeyInfo`] or `None`. Use
        `verify_api_key` when only the owner id is needed."""
    def revoke_api_key(self, id: str) -> Awaitable[bool]:
        """Revoke an API key by its (non-secret) id. `True` if one was removed."""

    # --- scheduler ---
    def schedule_at(
        self, when_epoch_ms: float, queue: str, payload: str, max_attempts: int | None = None
    ) -> Awaitable[str]:
        """Schedule a one-shot enqueue at `when_epoch_ms`; returns the future JobId."""
    def schedule_cron(
        self, name: str, expr: str, queue: str, payload: str, max_attempts: int | None = None
    ) -> Awaitable[tuple[()]]:
        """Upsert a recurring cron schedule. `max_attempts` overrides the delivery attempts of
        the job each tick enqueues (omit for the queue default of 5)."""
    def run_scheduler_once(self) -> Awaitable[int]:
        """Enqueue a job for every schedule that has come due; returns how many fired.
        Call it on an interval, next to `maintain`."""
    def schedule_cancel(self, name: str) -> Awaitable[bool]:
        """Cancel a schedule by name. `True` if one was removed, `False` if none existed."""
    def schedule_cancel_at(self, job_id: str) -> Awaitable[bool]:
        """Cancel a one-shot scheduled by `schedule_at`, by the JobId it returned. `True` if it
        was still pending and removed, `False` otherwise."""
    def schedule_list(self, cursor: str | None = None, limit: int = 100) -> Awaitable[SchedulePage]:
        """List registered schedules, ordered by name, up to `limit` per page (default 100)
        plus an opaque next-page `cursor` (`None` when done). Returns a `SchedulePage`;
        pass its `cursor` back for the next page."""

    # --- job queue ---
    def queue_depth(self, queue: str) -> Awaitable[QueueDepth]:
        """Approximate counts of `queue`'s jobs: `visible` (ready to lease), `in_flight`
        (leased) and `delayed` (not yet due). Pass a dead-letter queue's name (the queue's
        name followed by ".dlq") to gauge its backlog without leasing its jobs: every job
        of a dead-letter queue counts as `visible`, so `visible` is its size."""
    def queue_enqueue(
        self,
        queue: str,
        payload: str,
        max_attempts: int | None = None,
        dedup_id: str | None = None,
        delay_seconds: float | None = None,
    ) -> Awaitable[str]:
        """Enqueue a job; returns its id. A repeated `dedup_id` within the dedup window
        returns the first job's id."""
    def queue_dequeue(self, queue: str, visibility_seconds: float, wait_seconds: float) -> Awaitable[Job | None]:
        """Lease one job, long-polling up to `wait_seconds`. Returns a `Job` (settle it with
        `queue_ack`/`queue_nack`/`queue_heartbeat` by `job.receipt`) or `None`."""
    def queue_ack(self, receipt: str) -> Awaitable[tuple[()]]:
        """Ack a leased job by its `receipt` (idempotent: a no-op if already settled)."""
    def queue_nack(self, receipt: str, retry_seconds: float | None = None) -> Awaitable[tuple[()]]:
        """Nack a leased job by its `receipt`. Raises `Precondition` if the receipt is unknown
        (the lease was lost; stop working on this job)."""
    def queue_heartbeat(self, receipt: str) -> Awaitable[tuple[()]]:
        """Extend the lease on a job leased by this client by one visibility timeout, so a
        handler that may outlive its visibility window is not redelivered mid-flight.
        Raises `Precondition` if the receipt is unknown (the lease was lost)."""

    # --- publish/subscribe ---
    def pubsub_publish(self, topic: str, payload: str) -> Awaitable[tuple[()]]:
        """Publish a payload to a realtime topic (it is handed to the backend; delivery to the
        subscribers is not awaited)."""
    def pubsub_subscribe(self, topic: str) -> Awaitable[Subscription]:
        """Subscribe to a realtime topic. `await`s registration, then yields a
        [`Subscription`] usable as `async for payload in subscription:`."""
    def pubsub_channel(self, topic: str) -> str:
        """The Postgres `LISTEN`/`NOTIFY` channel a topic maps to. Pure and cheap: computed
        from the topic and the namespace, with no I/O. Prefer `pubsub_subscribe`."""

    # --- rate limiting ---
    def rate_limit_check(
        self,
        bucket: str,
        key: str,
        max: int,
        per_seconds: float,
        fail_open: bool | None = None,
        algo: Literal["token_bucket", "sliding_window"] | None = None,
    ) -> Awaitable[Decision]:
        """Atomic check-and-consume of one unit; returns the full `Decision` (all IETF RateLimit fields).
        `fail_open` overrides the instance default for what a backend error gives:
        None uses the default, True allows (fail open), False denies (fail closed).
        `algo` selects the algorithm: "token_bucket" (the default) or "sliding_window"."""

@final
class Subscription:
    """A live subscription, usable as a Python async iterator
    (`async for payload in subscription:`). Each item is `bytes`."""

    def __aiter__(self) -> Subscription: ...
    def __anext__(self) -> Awaitable[bytes]: ...
    def aclose(self) -> Awaitable[tuple[()]]:
        """Unsubscribe now, releasing the broadcast receiver instead of waiting for GC. Call when a
        client's connection closes (e.g. a GraphQL subscription's WebSocket). Any pending
        `__anext__` stops immediately; idempotent; the iterator then stops."""

# --- results: read-only records ---

@final
class BlobInfo:
    """An object's metadata. `last_modified_ms` is epoch milliseconds."""

    @property
    def key(self) -> str: ...
    @property
    def size(self) -> int: ...
    @property
    def content_type(self) -> str: ...
    @property
    def etag(self) -> str: ...
    @property
    def last_modified_ms(self) -> float: ...
    @property
    def metadata(self) -> dict[str, str]: ...

@final
class ScheduleInfo:
    """A registered schedule. `kind` is "cron" or "at"; `cron_expr` is set only for crons.
    Times are epoch milliseconds."""

    @property
    def name(self) -> str: ...
    @property
    def kind(self) -> str: ...
    @property
    def cron_expr(self) -> str | None: ...
    @property
    def queue(self) -> str: ...
    @property
    def next_run_ms(self) -> float: ...
    @property
    def last_run_ms(self) -> float | None: ...

@final
class SchedulePage:
    """One page of a schedule list: the schedules plus an opaque next-page `cursor` (absent when
    iteration is complete)."""

    @property
    def items(self) -> list[ScheduleInfo]: ...
    @property
    def cursor(self) -> str | None: ...

@final
class SessionInfo:
    """A validated session's metadata. Times are epoch milliseconds."""

    @property
    def user_id(self) -> str: ...
    @property
    def created_at_ms(self) -> float: ...
    @property
    def expires_at_ms(self) -> float: ...

@final
class ApiKeyInfo:
    """Non-secret API-key metadata."""

    @property
    def id(self) -> str: ...
    @property
    def owner_id(self) -> str: ...
    @property
    def label(self) -> str: ...

@final
class BackendInfo:
    """One line of a backend report: which provider powers a primitive."""

    @property
    def primitive(self) -> str: ...
    @property
    def provider(self) -> str: ...
    @property
    def durable(self) -> bool: ...
    @property
    def caveats(self) -> str: ...

@final
class ApiKey:
    """A freshly minted API key. `secret` is shown exactly once."""

    @property
    def id(self) -> str: ...
    @property
    def secret(self) -> str: ...
    @property
    def label(self) -> str: ...
    @property
    def created_at_ms(self) -> float: ...

@final
class Job:
    """A leased job. Settle it with ack/nack/heartbeat using the opaque, delivery-unique `receipt`
    (not `id`, which is stable across redeliveries and is the natural idempotency key)."""

    @property
    def id(self) -> str: ...
    @property
    def receipt(self) -> str:
        """The delivery-unique handle to pass to queue_ack, queue_nack and queue_heartbeat."""
    @property
    def payload(self) -> str: ...
    @property
    def attempt(self) -> int: ...
    @property
    def max_attempts(self) -> int: ...
    @property
    def leased_until_ms(self) -> float: ...
    @property
    def queue(self) -> str: ...

@final
class Decision:
    """A rate-limit decision (maps onto the IETF RateLimit header fields)."""

    @property
    def allowed(self) -> bool: ...
    @property
    def limit(self) -> int: ...
    @property
    def remaining(self) -> int: ...
    @property
    def reset_after_seconds(self) -> float:
        """Seconds until the limit fully resets (the IETF `RateLimit-Reset` value)."""
    @property
    def retry_after_seconds(self) -> float | None: ...

@final
class QueueDepth:
    """An approximate queue depth: visible, in-flight and delayed job counts."""

    @property
    def visible(self) -> int: ...
    @property
    def in_flight(self) -> int: ...
    @property
    def delayed(self) -> int: ...

@final
class ScanPage:
    """One page of a kv scan: the keys plus an opaque next-page `cursor` (absent when iteration is
    complete)."""

    @property
    def keys(self) -> list[str]: ...
    @property
    def cursor(self) -> str | None: ...

@final
class BlobListPage:
    """One page of a blob list: the objects plus an opaque next-page `cursor` (absent when
    iteration is complete)."""

    @property
    def items(self) -> list[BlobInfo]: ...
    @property
    def cursor(self) -> str | None: ...

# --- exceptions ---

class KeltoError(Exception):
    """Base class for all Kelto errors. Every raised instance carries a `retryable: bool` attribute."""

    retryable: bool
    """Whether the same call may succeed if tried again (for example after the database
    comes back). Present on every exception keltolib raises."""

class NotFoundError(KeltoError): ...
class InvalidError(KeltoError): ...
class LimitError(KeltoError): ...
class PreconditionError(KeltoError): ...
class UnavailableError(KeltoError): ...
class ConfigError(KeltoError): ...
class BackendError(KeltoError): ...
