"""A TCP proxy for fault tests: it stands between the client and the server and
can freeze its connections (stop passing bytes while keeping them open, as a
hung middlebox or a paused host does), thaw them, or cut them: at once, or
once a given number of bytes has passed (mid-statement: the server has the
request, the answer never arrives, or arrives in part).

It runs its own event loop on a thread, so it works the same from a test's
event loop and from plain code:

    with TcpProxy("127.0.0.1", 5432) as proxy:
        url = proxy.rewrite_url(pg_url)     # the same URL, through the proxy
        proxy.freeze()                      # every open and later connection goes silent
        proxy.thaw()                        # bytes flow again
        proxy.cut()                         # every open connection is closed
        proxy.refuse()                      # ... and every later one at once, until
        proxy.admit()                       # connections are taken again
        proxy.cut_after(0)                  # each open connection closes when the server next sends
        proxy.cut_after(100, "up")          # ... once 100 more bytes went to the server
        proxy.cut_next_after(2000)          # the next connection closes after 2000 bytes from the server
        proxy.disarm()                      # no pending cut-after any more

`cuts` counts the connections the proxy closed on purpose (faults injected);
`accepted` the connections it took.
"""

import asyncio
import threading
import urllib.parse

UP = "up"  # client to server
DOWN = "down"  # server to client


class _Link:
    """One proxied connection: its two writers and the bytes each direction
    may still pass before the link is cut (None: no limit)."""

    def __init__(self, client, upstream, budget=None):
        self.writers = (client, upstream)
        self.budget = dict(budget or {})

    def abort(self):
        for w in self.writers:
            w.transport.abort()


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
        self._links = set()  # _Link of each open connection
        self._tasks = set()  # one per accepted connection
        self._next_budget = None  # {direction: bytes} for the next accepted connection
        self._refusing = False  # closes each connection as it comes, as a database host that is down
        self.accepted = 0
        self.cuts = 0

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

    def refuse(self):
        """Close every open connection, and each later one as soon as it is
        accepted, until admit(): the server is down as far as the client can tell."""
        self._call(self._set_refusing(True))

    def admit(self):
        self._call(self._set_refusing(False))

    def cut_after(self, nbytes, direction=DOWN):
        """Close each open connection when more than `nbytes` further bytes
        come in `direction` (DOWN: from the server, UP: to it): the first
        `nbytes` pass, the rest are dropped. 0 toward DOWN: the server gets
        the next request and works on it, its answer never arrives. Returns
        the number of connections armed."""
        return self._call(self._arm_open(nbytes, direction))

    def cut_next_after(self, nbytes, direction=DOWN):
        """The same for the next connection the proxy accepts (one only)."""
        self._loop.call_soon_threadsafe(self._arm_next, nbytes, direction)

    def disarm(self):
        """Forget every cut-after not yet reached."""
        self._call(self._disarm())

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
        for link in list(self._links):
            link.abort()
            self.cuts += 1
        self._links.clear()

    async def _set_refusing(self, refusing):
        self._refusing = refusing
        if refusing:
            await self._cut()

    async def _arm_open(self, nbytes, direction):
        for link in self._links:
            link.budget[direction] = nbytes
        return len(self._links)

    def _arm_next(self, nbytes, direction):
        self._next_budget = {direction: nbytes}

    async def _disarm(self):
        self._next_budget = None
        for link in self._links:
            link.budget.clear()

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
        if self._refusing:
            return
        await self._flowing.wait()  # a frozen proxy accepts but never connects onwards
        try:
            server_reader, server_writer = await asyncio.open_connection(self.target_host, self.target_port)
        except OSError:
            return
        link = _Link(client_writer, server_writer, self._next_budget)
        self._next_budget = None
        self._links.add(link)
        try:
            await asyncio.gather(self._pump(link, UP, client_reader, server_writer),
                                 self._pump(link, DOWN, server_reader, client_writer))
        finally:
            self._links.discard(link)
            link.abort()

    async def _pump(self, link, direction, reader, writer):
        try:
            while True:
                await self._flowing.wait()
                data = await reader.read(65536)
                if not data:
                    break
                await self._flowing.wait()  # bytes read just before a freeze are held too
                left = link.budget.get(direction)
                if left is not None and len(data) > left:
                    # The limit falls inside this chunk: pass what fits, then
                    # close both sides as a failing network would.
                    if left:
                        writer.write(data[:left])
                        while writer.transport.get_write_buffer_size():
                            await asyncio.sleep(0.001)
                    self.cuts += 1
                    self._links.discard(link)
                    link.abort()
                    break
                if left is not None:
                    link.budget[direction] = left - len(data)
                writer.write(data)
                await writer.drain()
        except (ConnectionError, OSError):
            pass
        finally:
            writer.transport.abort()
