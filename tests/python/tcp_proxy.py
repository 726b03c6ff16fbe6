"""A TCP proxy for fault tests: it stands between the client and the server and
can freeze its connections (stop passing bytes while keeping them open, as a
hung middlebox or a paused host does), thaw them, or cut them.

It runs its own event loop on a thread, so it works the same from a test's
event loop and from plain code:

    with TcpProxy("127.0.0.1", 5432) as proxy:
        url = proxy.rewrite_url(pg_url)     # the same URL, through the proxy
        proxy.freeze()                      # every open and later connection goes silent
        proxy.thaw()                        # bytes flow again
        proxy.cut()                         # every open connection is closed
"""

import asyncio
import threading
import urllib.parse


class TcpProxy:
    def __init__(self, target_host, target_port, listen_host="127.0.0.1"):
        self.target_host = target_host
        self.target_port = target_port
        self.listen_host = listen_host
        self.port = None
        self._loop = asyncio.new_event_loop()
        self._thread = threading.Thread(target=self._loop.run_forever, name="tcp-proxy", daemon=True)
        self._server = None
        self._flowing = None  # asyncio.Event, set while bytes may pass
        self._links = set()  # (client writer, server writer) of open connections
        self._tasks = set()  # one per accepted connection
        self.accepted = 0

    # ---- life cycle ----

    def start(self):
        self._thread.start()
        self._call(self._start())
        return self

    def close(self):
        if self._server is None:
            return
        self._call(self._stop())
        self._loop.call_soon_threadsafe(self._loop.stop)
        self._thread.join(timeout=5)
        self._loop.close()
        self._server = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # ---- faults ----

    def freeze(self):
        """Stop passing bytes on every connection, open or later, and leave them open."""
        self._loop.call_soon_threadsafe(self._flowing.clear)

    def thaw(self):
        self._loop.call_soon_threadsafe(self._flowing.set)

    def cut(self):
        """Close every open connection at once."""
        self._call(self._cut())

    @property
    def open_connections(self):
        return self._call(self._count())

    def rewrite_url(self, url):
        """`url` (postgresql://...) with its host and port replaced by the proxy's."""
        parts = urllib.parse.urlsplit(url)
        userinfo = parts.netloc.rpartition("@")[0]
        netloc = (userinfo + "@" if userinfo else "") + f"{self.listen_host}:{self.port}"
        return urllib.parse.urlunsplit(parts._replace(netloc=netloc))

    # ---- inside the proxy's loop ----

    def _call(self, coro, timeout=10):
        return asyncio.run_coroutine_threadsafe(coro, self._loop).result(timeout)

    async def _start(self):
        self._flowing = asyncio.Event()
        self._flowing.set()
        self._server = await asyncio.start_server(self._accept, self.listen_host, 0)
        self.port = self._server.sockets[0].getsockname()[1]

    async def _stop(self):
        self._server.close()
        await self._cut()
        for task in list(self._tasks):
            task.cancel()
        await asyncio.gather(*self._tasks, return_exceptions=True)
        await self._server.wait_closed()

    async def _cut(self):
        for client, upstream in list(self._links):
            for w in (client, upstream):
                w.transport.abort()
        self._links.clear()

    async def _count(self):
        return len(self._links)

    async def _accept(self, client_reader, client_writer):
        self.accepted += 1
        task = asyncio.current_task()
        self._tasks.add(task)
        try:
            await self._serve(client_reader, client_writer)
        finally:
            self._tasks.discard(task)
            client_writer.transport.abort()

    async def _serve(self, client_reader, client_writer):
        await self._flowing.wait()  # a frozen proxy accepts but never connects onwards
        try:
            server_reader, server_writer = await asyncio.open_connection(self.target_host, self.target_port)
        except OSError:
            return
        link = (client_writer, server_writer)
        self._links.add(link)
        try:
            await asyncio.gather(self._pump(client_reader, server_writer), self._pump(server_reader, client_writer))
        finally:
            self._links.discard(link)
            for w in link:
                w.transport.abort()

    async def _pump(self, reader, writer):
        try:
            while True:
                await self._flowing.wait()
                data = await reader.read(65536)
                if not data:
                    break
                await self._flowing.wait()  # bytes read just before a freeze are held too
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.transport.abort()
