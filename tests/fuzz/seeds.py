#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into OUT/<target>/: the string
literals of the C++ test tables that feed the same parser, a few hand-made
inputs, and the inputs in tests/fuzz/regressions/<target>/ that once broke
something. Usage: seeds.py OUT"""
import hashlib
import hmac
import pathlib
import re
import struct
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')
ESCAPE = re.compile(r'\\(x[0-9a-fA-F]{1,2}|u[0-9a-fA-F]{4}|[0-7]{1,3}|.)')
SIMPLE = {"n": b"\n", "t": b"\t", "r": b"\r", "v": b"\v", "f": b"\f", "a": b"\a", "b": b"\b",
          "\\": b"\\", '"': b'"', "'": b"'", "?": b"?"}


def unescape(text):
    """A C++ string literal's body as the bytes it stands for."""
    out, pos = bytearray(), 0
    for m in ESCAPE.finditer(text):
        out += text[pos:m.start()].encode()
        e = m.group(1)
        if e[0] == "x":
            out.append(int(e[1:], 16))
        elif e[0] == "u":
            out += chr(int(e[1:], 16)).encode()
        elif e[0].isdigit():
            out.append(int(e, 8) & 0xFF)
        else:
            out += SIMPLE.get(e, e.encode())
        pos = m.end()
    return bytes(out + text[pos:].encode())


def literals(*names, keep=lambda b: True):
    found = []
    for name in names:
        source = (ROOT / "tests/cpp" / name).read_text()
        # Adjacent literals are one string in C++.
        source = re.sub(r'"\s*\n\s*"', "", source)
        for m in LITERAL.finditer(source):
            data = unescape(m.group(1))
            if keep(data):
                found.append(data)
    return found


def encode_key(key):
    return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "%%%02X" % b for b in key)


def link(method, key, expires, max_bytes, secret=b"fuzz-secret"):
    """A query string as the library mints it, signed with the harness's secret."""
    signed = b"%s\n%s\n%d\n%d" % (method, key, expires, max_bytes)
    sig = hmac.new(secret, signed, hashlib.sha256).hexdigest()
    return ("key=%s&expires=%d&max_bytes=%d&sig=%s" % (encode_key(key), expires, max_bytes, sig)).encode()


def args_call(count, required, values, names=()):
    """A call for the argument harness: signature size, required count,
    positional count, keyword count, then each value, then keyword names."""
    out = bytearray([count - 1, required, len(values) - len(names), len(names)])
    for v in values:
        out += v
    for n in names:
        out += bytes([1, n])
    return bytes(out)


def text(s):
    b = s.encode("utf-8", "surrogateescape")
    return bytes([6, len(b)]) + b


def seeds():
    cron = literals("cron_test.cpp", "cron_fuzz_test.cpp",
                    keep=lambda b: b.startswith(b"@") or b.count(b" ") >= 3 or b.strip() == b"")
    config = literals("config_loader_test.cpp", "config_env_test.cpp", "config_url_redaction_test.cpp",
                      keep=lambda b: b"=" in b or b"[" in b)
    conninfo = literals("config_url_redaction_test.cpp", "pg_connection_test.cpp",
                        keep=lambda b: b"://" in b or b"=" in b)
    presign = literals("presign_test.cpp", "presign_fuzz_test.cpp", keep=lambda b: b"=" in b)
    presign += [link(b"GET", b"a", 1_700_003_600, 0), link(b"PUT", b"photos/cat pic \xc3\xa9.png", 1_800_000_000, 4096),
                link(b"PUT", b"k&key=x&sig=0%25+=?#", 9_223_372_036_854_775_807, 18_446_744_073_709_551_615),
                link(b"GET", b"nul\0byte", 1_700_000_001, 0)]
    i64 = lambda v: bytes([2]) + struct.pack(">q", v)
    f64 = lambda v: bytes([5]) + struct.pack(">d", v)
    args = [
        args_call(3, 1, [text("key"), bytes([7, 3]) + b"abc", f64(1.5)]),
        args_call(2, 2, [text("k"), text("v")], names=(1,)),
        args_call(4, 0, [bytes([12, 4, 1, 1, 255, 1, 0, 1, 200, 0]), i64(-1), i64(2**40)]),
        args_call(8, 3, [bytes([10, 3]) + text("a") + text("\udcff") + bytes([0, 0]), bytes([1, 1])], names=(3,)),
        args_call(1, 1, [bytes([4, 30]) + b"9" * 30]),
        args_call(5, 1, [bytes([8, 2]) + b"\x00\xff", bytes([9, 1]) + b"x", bytes([0])]),
    ]
    return {"cron": cron, "config": config, "conninfo": conninfo, "presign": presign, "args": args}


def main():
    out = pathlib.Path(sys.argv[1])
    for target, inputs in seeds().items():
        directory = out / target
        directory.mkdir(parents=True, exist_ok=True)
        regressions = ROOT / "tests/fuzz/regressions" / target
        if regressions.is_dir():
            inputs = inputs + [p.read_bytes() for p in sorted(regressions.iterdir())]
        for data in inputs:
            (directory / hashlib.sha1(data).hexdigest()).write_bytes(data)


if __name__ == "__main__":
    main()
