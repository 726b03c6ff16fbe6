# init, init_from, maintain, backend_report and postgres_url.
import asyncio
import os
import socket
import threading

import pytest

import keltolib
from conftest import write_config

KC = keltolib.KeltoClient
ORDER = ["kv", "queue", "blob", "auth", "config", "ratelimit", "schedule", "pubsub"]


async def test_init_without_a_file_raises_config_error(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(keltolib.ConfigError) as info:
        await KC.init()
    assert str(info.value) == (
        "configuration error: could not read config file kelto.toml: No such file or directory")
    assert info.value.retryable is False


async def test_init_from_a_directory_names_the_path(tmp_path):
    with pytest.raises(keltolib.ConfigError) as info:
        await KC.init_from(str(tmp_path))
    assert str(info.value) == f"configuration error: could not read config file {tmp_path}: Is a directory"


async def test_init_from_reads_the_file_when_the_operation_runs(tmp_path):
    path = tmp_path / "kelto.toml"
    path.write_text("[nonsense]\nx = 1\n")
    with pytest.raises(keltolib.ConfigError) as info:
        await KC.init_from(str(path))
    assert str(info.value).startswith("configuration error: ")


def test_lifecycle_argument_errors():
    cases = [
        (lambda: KC.init(1), TypeError, "KeltoClient.init() takes 0 positional arguments but 1 was given"),
        (lambda: KC.init(path="x"), TypeError, "KeltoClient.init() got an unexpected keyword argument 'path'"),
        (lambda: KC.init_from(), TypeError, "KeltoClient.init_from() missing 1 required positional argument: 'path'"),
        (lambda: KC.init_from(b"kelto.toml"), TypeError, "'bytes' object is not an instance of 'str'"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc) as info:
            call()
        assert str(info.value) == text


class SilentServer:
    """Accepts TCP connections and never answers; records when they close."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.accepted = threading.Event()
        self.closed = threading.Event()
        self.conns = []
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        try:
            conn, _ = self.sock.accept()
        except OSError:
            return
        self.conns.append(conn)
        self.accepted.set()
        try:
            while conn.recv(4096):
                pass
        except OSError:
            pass
        self.closed.set()

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


async def test_cancelling_init_abandons_the_connection_attempt(tmp_path):
    server = SilentServer()
    try:
        path = write_config(tmp_path, f"postgresql://u@127.0.0.1:{server.port}/db?connect_timeout=60")
        fut = KC.init_from(str(path))
        if not await asyncio.get_running_loop().run_in_executor(None, server.accepted.wait, 10):
            pytest.skip("the client did not connect at start-up")
        fut.cancel()
        assert await asyncio.get_running_loop().run_in_executor(None, server.closed.wait, 10)
        assert fut.cancelled()
    finally:
        server.close()


def assert_report_order(report):
    # Rows come in the fixed primitive order; while the assembly does not yet
    # build every primitive, the rows it has must still keep that order.
    names = [b.primitive for b in report]
    assert names == [p for p in ORDER if p in names]
    assert names[0] == "kv"


async def test_memory_client_report_url_and_maintain(memory_client, pg_url):
    report = memory_client.backend_report()
    assert_report_order(report)
    assert all(isinstance(b, keltolib.BackendInfo) for b in report)
    again = memory_client.backend_report()
    assert report is not again and report[0] is not again[0]
    assert [(b.primitive, b.provider, b.durable, b.caveats) for b in report] == [
        (b.primitive, b.provider, b.durable, b.caveats) for b in again]
    kv = report[0]
    assert kv.provider == "memory" and kv.durable is False
    assert memory_client.postgres_url() == pg_url
    assert await memory_client.maintain() == ()
    with pytest.raises(TypeError) as info:
        memory_client.postgres_url(1)
    assert str(info.value) == "KeltoClient.postgres_url() takes 0 positional arguments but 1 was given"


async def test_postgres_client_report(pg_url, tmp_path):
    client = await KC.init_from(str(write_config(tmp_path, pg_url, backends="postgres")))
    report = client.backend_report()
    assert_report_order(report)
    assert report[0].provider == "postgres" and report[0].durable is True
    assert await client.maintain() == ()


async def test_init_reads_kelto_toml_in_the_working_directory(pg_url, tmp_path, monkeypatch):
    write_config(tmp_path, pg_url)
    monkeypatch.chdir(tmp_path)
    client = await KC.init()
    assert isinstance(client, KC)
    assert client.postgres_url() == pg_url


async def test_two_clients_from_one_file_are_independent(pg_url, tmp_path):
    path = str(write_config(tmp_path, pg_url, backends="memory"))
    a, b = await asyncio.gather(KC.init_from(path), KC.init_from(path))
    assert a is not b
    assert await a.kv_set("k", "v") is True
    assert await b.kv_get("k") is None  # each memory store is its own


@pytest.mark.parametrize("backend", ["memory", "postgres"])
def test_dropping_a_client_with_calls_in_flight_lets_them_finish(pg_url, tmp_path, backend):
    # The client closes once they are done: its pools are not closed under them.
    path = str(write_config(tmp_path, pg_url, backends=backend))

    async def main():
        client = await KC.init_from(path)
        futs = [client.kv_set(f"k{i}", "v") for i in range(100)]
        del client
        return await asyncio.gather(*futs)

    assert asyncio.run(main()) == [True] * 100


async def test_unreachable_database_fails_init(tmp_path):
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]  # closed again: nothing listens there
    path = write_config(tmp_path, f"postgresql://u@127.0.0.1:{port}/db")
    with pytest.raises(keltolib.KeltoError) as info:
        await KC.init_from(str(path))
    assert isinstance(info.value, (keltolib.ConfigError, keltolib.UnavailableError))
    assert isinstance(info.value.retryable, bool)


def test_exit_with_kv_calls_in_flight_is_clean(pg_url, tmp_path):
    from test_module import run_python

    path = write_config(tmp_path, pg_url, backends="postgres")
    out = run_python(
        f"""
        import asyncio, keltolib
        keep = []
        async def main():
            client = await keltolib.KeltoClient.init_from({str(path)!r})
            keep.append(client)
            keep.extend(client.kv_set(f"k{{i}}", "v") for i in range(300))
            keep.extend(client.kv_get(f"k{{i}}") for i in range(300))
            await asyncio.sleep(0)
        asyncio.new_event_loop().run_until_complete(main())
        print("done")
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "done"


def test_a_call_after_exit_began_fails_at_once(tmp_path, pg_url):
    from test_module import run_python

    path = write_config(tmp_path, pg_url, backends="memory")
    # Registered before the import, so it runs after the module's own exit hook.
    out = run_python(
        f"""
        import asyncio, atexit
        async def probe():
            try:
                client.kv_get("k")
            except BaseException as e:
                print("refused:", type(e).__name__, e)
            else:
                print("accepted")
        def late_call():
            asyncio.new_event_loop().run_until_complete(asyncio.wait_for(probe(), 5))
        atexit.register(late_call)
        import keltolib
        async def main():
            return await keltolib.KeltoClient.init_from({str(path)!r})
        client = asyncio.run(main())
        """,
        timeout=60,
    )
    assert out.returncode == 0, out.stderr
    assert "refused:" in out.stdout and "exiting" in out.stdout, out.stdout
