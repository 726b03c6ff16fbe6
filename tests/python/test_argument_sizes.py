# Arguments whose reported length is not to be trusted: a sequence claiming
# 10**12 or sys.maxsize items must end in a Python exception at the call,
# never in an allocation sized by the claim (which aborted the interpreter).
import sys

import pytest


class ClaimsMaxsize:
    """A sequence that says it holds sys.maxsize items."""

    def __init__(self, item):
        self.item = item

    def __len__(self):
        return sys.maxsize

    def __getitem__(self, i):
        return self.item


CASES = [
    ("kv_set_bytes", lambda: ("k", range(10**12)), OverflowError, "byte string is too large"),
    ("kv_set_bytes", lambda: ("k", ClaimsMaxsize(7)), OverflowError, "byte string is too large"),
    ("kv_mget", lambda: (range(10**12),), TypeError, "'int' object is not an instance of 'str'"),
    ("kv_mget", lambda: (ClaimsMaxsize("k"),), MemoryError, None),
    ("set_flag_allow_list", lambda: ("f", ClaimsMaxsize("a")), MemoryError, None),
]


@pytest.mark.parametrize("method,args,exc,text", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
async def test_a_huge_reported_length_is_a_python_error(memory_client, method, args, exc, text):
    with pytest.raises(exc) as info:
        await getattr(memory_client, method)(*args())
    if text:
        assert text in str(info.value)
    # The process is alive and the client still works.
    assert await memory_client.kv_set_bytes("k", [1, 2, 3]) is True
    assert await memory_client.kv_get_bytes("k") == b"\x01\x02\x03"
