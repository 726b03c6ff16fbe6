# The authentication methods, on the memory and the PostgreSQL store.
import asyncio
import inspect
import json
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

import keltolib
from conftest import patience, still_within, subprocess_env, timely_round, write_config

HEX64 = re.compile(r"[0-9a-f]{64}")
PHC = re.compile(r"\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}")

# name -> (signature, docstring or None when it is only the signature)
SIGNATURES = {
    "hash_password": ("(self, /, plain)", None),
    "verify_password": ("(self, /, plain, hash)", None),
    "needs_rehash": ("(self, /, hash)",
                     "Whether a stored PHC `hash` should be re-hashed (its argon2id params are below\n"
                     "the current Kelto baseline). Call after a successful `verify_password`; if\n"
                     "`True`, re-hash the plaintext and persist it (transparent upgrade, no reset)."),
    "create_session": ("(self, /, user_id, idle_seconds=None, absolute_seconds=None)", None),
    "validate_session": ("(self, /, token)", None),
    "revoke_session": ("(self, /, token)", None),
    "revoke_all_sessions": ("(self, /, user_id)", None),
    "create_api_key": ("(self, /, owner_id, label)",
                       "Mint an `kl_` API key. Returns an `ApiKey` (id, secret, label,\n"
                       "created_at_ms); the secret is shown once."),
    "verify_api_key": ("(self, /, key)", None),
    "create_token": ("(self, /, user_id, purpose, ttl_seconds)",
                     'Mint a single-use token scoped to `purpose` (e.g. "password-reset"), expiring\n'
                     "after `ttl_seconds`; returns the opaque token (shown once)."),
    "consume_token": ("(self, /, token, purpose)",
                      "Atomically consume a token minted for `purpose`; returns its user id, or None\n"
                      "when unknown/expired/already consumed."),
    "validate_session_info": ("(self, /, token)",
                              "Validate a session token; returns full [`SessionInfo`] (user id + times) or\n"
                              "`None`. Use `validate_session` when only the user id is needed."),
    "verify_api_key_info": ("(self, /, key)",
                            "Verify an API key; returns full non-secret [`ApiKeyInfo`] or `None`. Use\n"
                            "`verify_api_key` when only the owner id is needed."),
    "revoke_api_key": ("(self, /, id)", "Revoke an API key by its (non-secret) id. `True` if one was removed."),
}


def test_signatures_docstrings_and_class_order():
    cls = keltolib.KeltoClient
    for name, (signature, doc) in SIGNATURES.items():
        method = getattr(cls, name)
        assert str(inspect.signature(method)) == signature, name
        assert method.__doc__ == doc, name
    names = [n for n in cls.__dict__ if n in SIGNATURES]
    assert names[:11] == ["hash_password", "verify_password", "needs_rehash", "create_session",
                          "validate_session", "revoke_session", "revoke_all_sessions", "create_api_key",
                          "verify_api_key", "create_token", "consume_token"]
    assert names[11:] == ["validate_session_info", "verify_api_key_info", "revoke_api_key"]


# (method, args, kwargs, exception, parameter named in the note)
ARGUMENT_ERRORS = [
    ("hash_password", (b"pw",), {}, TypeError, "plain"),
    ("verify_password", ("pw", None), {}, TypeError, "hash"),
    ("needs_rehash", (5,), {}, TypeError, "hash"),
    ("create_session", (7,), {}, TypeError, "user_id"),
    ("create_session", ("u",), {"idle_seconds": "1"}, TypeError, "idle_seconds"),
    ("create_session", ("u", None, "9"), {}, TypeError, "absolute_seconds"),
    ("validate_session", (None,), {}, TypeError, "token"),
    ("create_api_key", ("o", None), {}, TypeError, "label"),
    ("create_token", ("u", "p", "60"), {}, TypeError, "ttl_seconds"),
    ("create_token", ("u", "p", None), {}, TypeError, "ttl_seconds"),
    ("consume_token", ("t", 1), {}, TypeError, "purpose"),
    ("revoke_api_key", (["id"],), {}, TypeError, "id"),
]


async def test_argument_errors_raise_at_the_call(memory_client):
    before = keltolib._testing.in_flight()
    for method, args, kwargs, exc, param in ARGUMENT_ERRORS:
        with pytest.raises(exc) as info:
            getattr(memory_client, method)(*args, **kwargs)
        assert info.value.__notes__ == [f"while processing '{param}'"], (method, args)
    with pytest.raises(TypeError) as info:
        memory_client.create_token("u", "p")
    assert str(info.value) == "KeltoClient.create_token() missing 1 required positional argument: 'ttl_seconds'"
    with pytest.raises(TypeError) as info:
        memory_client.create_session("u", idle=5)
    assert str(info.value) == "KeltoClient.create_session() got an unexpected keyword argument 'idle'"
    assert keltolib._testing.in_flight() == before  # nothing was started


async def raises(exc, text, awaitable):
    with pytest.raises(exc) as info:
        await awaitable
    assert str(info.value) == text
    assert info.value.retryable is False


async def test_limits_and_messages(client):
    await raises(keltolib.InvalidError, "invalid input: user/owner id must not be empty", client.create_session(""))
    await raises(keltolib.LimitError, "limit exceeded: id is 256 bytes; max is 255", client.create_session("é" * 128))
    assert HEX64.fullmatch(await client.create_session("u" * 255))
    await raises(keltolib.InvalidError, "invalid input: user/owner id must not be empty", client.create_api_key("", ""))
    await raises(keltolib.LimitError, "limit exceeded: label is 256 bytes; max is 255",
                 client.create_api_key("o", "l" * 256))
    await raises(keltolib.InvalidError, "invalid input: purpose must not be empty", client.create_token("u", "", 60))
    await raises(keltolib.LimitError, "limit exceeded: purpose is 256 bytes; max is 255",
                 client.create_token("u", "p" * 256, 60))
    await raises(keltolib.InvalidError, "invalid input: token ttl must be positive", client.create_token("u", "p", 0))
    await raises(keltolib.LimitError, "limit exceeded: token ttl exceeds the maximum",
                 client.create_token("u", "p", 315_360_001))
    await raises(keltolib.InvalidError, "invalid input: purpose must not be empty", client.consume_token("t", ""))
    await raises(keltolib.InvalidError, "invalid input: password must not be empty", client.hash_password(""))
    await raises(keltolib.LimitError, "limit exceeded: password is 4097 bytes; max is 4096",
                 client.hash_password("p" * 4097))
    await raises(keltolib.LimitError, "limit exceeded: password hash exceeds the maximum size",
                 client.verify_password("pw", "$" * 1025))


async def test_session_timeouts_defaults_and_their_errors(client):
    for token in (await client.create_session("u"), await client.create_session("u", None, None)):
        assert HEX64.fullmatch(token)
        info = await client.validate_session_info(token)
        # Validated right away: the idle deadline is about 1800 s after creation.
        assert 1_800_000 <= info.expires_at_ms - info.created_at_ms < 1_805_000
    # The other timeout keeps its default, whichever is given.
    for kwargs in ({"idle_seconds": 50000}, {"absolute_seconds": 600}):
        await raises(keltolib.InvalidError, "invalid input: idle_timeout must be <= absolute_timeout",
                     client.create_session("u", **kwargs))
    assert HEX64.fullmatch(await client.create_session("u", idle_seconds=43200))
    assert HEX64.fullmatch(await client.create_session("u", 60, 315_360_000))
    await raises(keltolib.LimitError, "limit exceeded: absolute_timeout exceeds the maximum",
                 client.create_session("u", 60, 315_360_001))
    await raises(keltolib.InvalidError, "invalid input: session timeouts must be positive",
                 client.create_session("u", idle_seconds=0))
    awaitable = client.create_session("u", idle_seconds=-1, absolute_seconds=float("nan"))
    await raises(keltolib.InvalidError, "invalid input: idle_seconds must be a non-negative number of seconds",
                 awaitable)
    await raises(keltolib.InvalidError, "invalid input: absolute_seconds must be a non-negative number of seconds",
                 client.create_session("u", absolute_seconds=float("inf")))
    await raises(keltolib.InvalidError, "invalid input: ttl_seconds must be a non-negative number of seconds",
                 client.create_token("u", "p", -0.5))


async def test_sessions_slide_expire_and_revoke(client):
    idle_s, absolute_s = 1.5, 3.5

    # A check that the session is still alive holds only when it reached the
    # store inside the idle window of the call that last slid it; a round in
    # which the machine fell behind proves nothing and runs again.
    async def sliding(n):
        user = f"slider-{n}"
        created = time.monotonic()
        token = await client.create_session(user, idle_seconds=idle_s, absolute_seconds=absolute_s)
        created_by = time.monotonic()
        first = await client.validate_session_info(token)
        still_within(idle_s, created)
        assert first.user_id == user
        await asyncio.sleep(0.6 * idle_s)
        slid = time.monotonic()
        alive = await client.validate_session(token)  # slides the idle deadline
        still_within(idle_s, created)
        assert alive == user
        slid_again = time.monotonic()
        second = await client.validate_session_info(token)
        still_within(idle_s, slid)
        assert second.created_at_ms == first.created_at_ms
        assert second.expires_at_ms > first.expires_at_ms
        await asyncio.sleep(0.6 * idle_s)  # over 1.2 idle windows after creation: alive only because it slid
        alive = await client.validate_session(token)
        still_within(idle_s, slid_again)
        still_within(absolute_s, created)
        assert alive == user
        await asyncio.sleep(absolute_s + 0.3 - (time.monotonic() - created_by))  # past the absolute deadline
        assert await client.validate_session(token) is None
        assert await client.validate_session_info(token) is None

    await timely_round(sliding)

    idle = await client.create_session("ann", 0.3, 60)
    await asyncio.sleep(0.5)
    assert await client.validate_session(idle) is None

    live = [await client.create_session("ann") for _ in range(3)]
    other = await client.create_session("ben")
    assert await client.revoke_session(live[0]) == ()
    assert await client.revoke_session(live[0]) == ()
    assert await client.revoke_session("never issued") == ()
    assert await client.validate_session(live[0]) is None
    # Expired but not yet purged sessions count too (`idle`).
    assert await client.revoke_all_sessions("ann") == 3
    assert await client.revoke_all_sessions("ann") == 0
    assert await client.validate_session(live[1]) is None
    assert await client.validate_session(other) == "ben"
    assert await client.validate_session("") is None


async def test_api_keys(client):
    before = time.time() * 1000
    key = await client.create_api_key("owner-1", "ci bot")
    assert isinstance(key, keltolib.ApiKey)
    assert key.secret.startswith("kl_") and len(key.secret) == 67 and HEX64.fullmatch(key.secret[3:])
    assert re.fullmatch(r"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}", key.id)
    assert key.label == "ci bot"
    assert before - 5000 < key.created_at_ms < time.time() * 1000 + 5000
    assert await client.verify_api_key(key.secret) == "owner-1"
    info = await client.verify_api_key_info(key=key.secret)
    assert (info.id, info.owner_id, info.label) == (key.id, "owner-1", "ci bot")
    assert not hasattr(info, "secret")
    for wrong in ("", key.id, key.secret[3:], key.secret.upper()):
        assert await client.verify_api_key(wrong) is None
        assert await client.verify_api_key_info(wrong) is None
    unlabelled = await client.create_api_key("owner-2", "")
    assert (await client.verify_api_key_info(unlabelled.secret)).label == ""
    assert await client.revoke_api_key(key.secret) is False
    assert await client.revoke_api_key(key.id) is True
    assert await client.revoke_api_key(key.id) is False
    assert await client.verify_api_key(key.secret) is None
    assert await client.verify_api_key(unlabelled.secret) == "owner-2"


async def test_one_time_tokens(client):
    token = await client.create_token("dana", "password-reset", 60)
    assert HEX64.fullmatch(token)
    assert await client.consume_token(token, "email-verify") is None
    assert await client.consume_token(token, purpose="password-reset") == "dana"
    assert await client.consume_token(token, "password-reset") is None
    short = await client.create_token("dana", "verify", 0.3)
    await asyncio.sleep(0.5)
    assert await client.consume_token(short, "verify") is None
    # Racing consumers in one process: one of them gets it.
    racing = await client.create_token("erin", "race", 60)
    results = await asyncio.gather(*(client.consume_token(racing, "race") for _ in range(16)))
    assert results.count("erin") == 1 and results.count(None) == 15


async def test_maintain_purges_expired_sessions_and_tokens(client):
    await client.create_session("purged", 0.2, 0.2)
    await client.create_token("purged", "p", 0.2)
    key = await client.create_api_key("purged", "")
    await asyncio.sleep(0.4)
    assert await client.maintain() == ()
    assert await client.revoke_all_sessions("purged") == 0  # no longer there to count
    assert await client.verify_api_key(key.secret) == "purged"


async def test_passwords(client):
    first, second = await asyncio.gather(client.hash_password("correct horse"), client.hash_password("correct horse"))
    assert PHC.fullmatch(first) and PHC.fullmatch(second) and first != second
    assert await client.verify_password("correct horse", first) is True
    assert await client.verify_password("correct horse", second) is True
    assert await client.verify_password("Correct horse", first) is False
    assert client.needs_rehash(first) is False
    assert client.needs_rehash("not a hash") is True
    assert client.needs_rehash(first.replace("t=2", "t=1")) is True
    with pytest.raises(keltolib.InvalidError) as info:
        await client.verify_password("pw", "not a hash")
    assert str(info.value).startswith("invalid input: malformed password hash: ")
    with pytest.raises(keltolib.InvalidError):
        await client.verify_password("pw", first.replace("m=19456", "m=4294967296"))  # not a 32-bit number
    # A hash asking for more than we agree to spend is refused, naming the
    # ceiling, without being computed; it is due for a rehash.
    for costly, ceiling in (("m=4294967295,t=4294967295,p=1", "t is 4294967295; max is 32"),
                            ("m=1048577,t=1,p=1", "m is 1048577 KiB; max is 1048576 KiB"),
                            ("m=19456,t=40,p=1", "t is 40; max is 32"),
                            ("m=19456,t=2,p=65", "p is 65; max is 64")):
        stored = first.replace("m=19456,t=2,p=1", costly)
        with pytest.raises(keltolib.InvalidError) as info:
            await asyncio.wait_for(client.verify_password("correct horse", stored), 60)
        assert str(info.value) == "invalid input: password hash exceeds a verification ceiling: " + ceiling
        assert info.value.retryable is False
        assert client.needs_rehash(stored) is True
    # A hash without salt and output parses but cannot match.
    assert await client.verify_password("pw", "$argon2id$v=19$m=19456,t=2,p=1") is False


async def test_cancelled_hashing_leaves_the_client_working(client):
    calls = [asyncio.ensure_future(client.hash_password(f"pw-{i}")) for i in range(24)]
    await asyncio.sleep(0.01)
    for call in calls:
        call.cancel()
    await asyncio.gather(*calls, return_exceptions=True)
    hashed = await asyncio.wait_for(client.hash_password("after"), patience(30))
    assert await client.verify_password("after", hashed) is True


def test_needs_rehash_needs_no_event_loop(pg_url, tmp_path):
    path = write_config(tmp_path, pg_url, backends="memory")

    async def make():
        return await keltolib.KeltoClient.init_from(str(path))

    client = asyncio.run(make())
    assert client.needs_rehash("$argon2id$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG") is False
    assert client.needs_rehash("$argon2i$v=19$m=65536,t=3,p=4$c29tZXNhbHQ$RdescudvJCsgt3ub+b+dWRWJTmaaJObG") is True
    with pytest.raises(RuntimeError):
        client.validate_session("t")  # the awaitable ones do need a running loop


async def test_two_clients_on_one_database_share_only_their_namespace(pg_url, tmp_path):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    (tmp_path / "c").mkdir()
    ns = "auth" + str(time.time_ns())
    one = await keltolib.KeltoClient.init_from(str(write_config(tmp_path / "a", pg_url, "postgres", ns)))
    same = await keltolib.KeltoClient.init_from(str(write_config(tmp_path / "b", pg_url, "postgres", ns)))
    other = await keltolib.KeltoClient.init_from(str(write_config(tmp_path / "c", pg_url, "postgres", ns + "x")))
    session = await one.create_session("user")
    token = await one.create_token("user", "reset", 60)
    key = await one.create_api_key("user", "")
    assert await other.validate_session(session) is None
    assert await other.consume_token(token, "reset") is None
    assert await other.verify_api_key(key.secret) is None
    assert await other.revoke_all_sessions("user") == 0
    assert await same.validate_session(session) == "user"
    assert await same.consume_token(token, "reset") == "user"
    assert await same.verify_api_key(key.secret) == "user"


CONSUMER = textwrap.dedent("""
    import asyncio, json, sys
    import keltolib

    async def main():
        client = await keltolib.KeltoClient.init_from(sys.argv[1])
        tokens = json.loads(sys.argv[2])
        print("ready", flush=True)
        sys.stdin.readline()
        got = await asyncio.gather(*(client.consume_token(t, "race") for t in tokens))
        print(json.dumps(got), flush=True)

    asyncio.run(main())
""")


async def test_two_processes_consume_each_token_once(pg_url, tmp_path):
    path = write_config(tmp_path, pg_url, backends="postgres")
    client = await keltolib.KeltoClient.init_from(str(path))
    tokens = [await client.create_token(f"user-{i}", "race", 60) for i in range(40)]
    procs = [subprocess.Popen([sys.executable, "-c", CONSUMER, str(path), json.dumps(tokens)], env=subprocess_env(),
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        for p in procs:
            assert p.stdout.readline().strip() == "ready"
        for p in procs:  # both start at once
            p.stdin.write("go\n")
            p.stdin.flush()
        outputs = [json.loads(p.communicate(timeout=60)[0]) for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    for i in range(len(tokens)):
        winners = [out[i] for out in outputs if out[i] is not None]
        assert winners == [f"user-{i}"], i
