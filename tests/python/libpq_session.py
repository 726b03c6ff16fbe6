"""One plain PostgreSQL session through libpq (ctypes), for tests that act
behind the client's back: hold a lock or a connection slot, read the
server's own views. Blocking; each statement is short.

    session = Libpq(url)              # connected, or AssertionError
    session.query("SELECT 1")         # the first column of each row, as text
    session.close()
"""

import ctypes
import ctypes.util


class Libpq:
    def __init__(self, url):
        lib = ctypes.CDLL(ctypes.util.find_library("pq") or "libpq.so.5")
        lib.PQconnectdb.restype = ctypes.c_void_p
        lib.PQexec.restype = ctypes.c_void_p
        lib.PQexec.argtypes = [ctypes.c_void_p, ctypes.c_char_p]
        lib.PQgetvalue.restype = ctypes.c_char_p
        lib.PQgetvalue.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
        for f in ("PQclear", "PQfinish", "PQresultStatus", "PQntuples", "PQstatus"):
            getattr(lib, f).argtypes = [ctypes.c_void_p]
        self._lib = lib
        self._conn = lib.PQconnectdb(url.encode())
        if lib.PQstatus(self._conn) != 0:
            lib.PQfinish(self._conn)
            raise AssertionError("cannot connect")

    def query(self, sql):
        res = self._lib.PQexec(self._conn, sql.encode())
        try:
            assert self._lib.PQresultStatus(res) in (1, 2), sql  # COMMAND_OK, TUPLES_OK
            return [self._lib.PQgetvalue(res, i, 0).decode() for i in range(self._lib.PQntuples(res))]
        finally:
            self._lib.PQclear(res)

    def close(self):
        if self._conn:
            self._lib.PQfinish(self._conn)
            self._conn = None
