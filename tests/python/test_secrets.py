# A URL's password never shows: not in an exception, its notes or its
# arguments, and not in anything the library prints.
import urllib.parse

import pytest

import keltolib

MARKER = "S3cr3tPw"
PIECES = ["S3cr3tPw", "S3cr3t", "3cr3tP", "cr3tPw"]

URLS = [
    "postgresql://postgres:S3cr3tPw%zz@127.0.0.1:5432/postgres",      # bad percent-encoding
    "postgresql://postgres:S3cr3tPw@127.0.0.1:notaport/postgres",     # bad port
    "postgresql://postgres:S3cr3tPw@127.0.0.1:5432/postgres?bogus=1",  # unknown parameter
    "postgresql://postgres:S3cr3t/Pw@127.0.0.1:5432/postgres",        # a '/' the parser cuts at
    "postgresql://127.0.0.1:5432/postgres?password=S3cr3tPw=x",       # a second '=' in the query
    "postgresql://postgres:S3cr3tPw@127.0.0.1:1/postgres",            # nothing listening
    "postgresql://postgres:S3cr3tPw@no-such-host.invalid/postgres",   # unknown host
    "host=127.0.0.1 port=1 password='S3cr3tPw",                       # unterminated quote
    "postgresql://postgres:S3cr3tPw${@127.0.0.1:5432/postgres",       # unterminated reference
]


def wrong_password(pg_url):
    parts = urllib.parse.urlsplit(pg_url)
    netloc = f"{parts.username}:{MARKER}@{parts.hostname}:{parts.port}"
    return urllib.parse.urlunsplit(parts._replace(netloc=netloc))


def everything_said(exc):
    texts = [str(exc), repr(exc), *map(str, exc.args), *getattr(exc, "__notes__", [])]
    cause = exc.__cause__ or exc.__context__
    if cause is not None:
        texts += everything_said(cause)
    return texts


@pytest.mark.parametrize("url", URLS + ["wrong password"])
async def test_no_message_carries_the_password(url, pg_url, tmp_path, capfd):
    if url == "wrong password":
        url = wrong_password(pg_url)
    quoted = f"'{url}'" if "'" not in url else f'"{url}"'  # TOML literal string, or basic string
    (tmp_path / "kelto.toml").write_text(f"[postgres]\nurl = {quoted}\n")
    with pytest.raises(keltolib.ConfigError) as info:
        await keltolib.KeltoClient.init_from(str(tmp_path / "kelto.toml"))
    out, err = capfd.readouterr()
    for text in everything_said(info.value) + [out, err]:
        for piece in PIECES:
            assert piece not in text, text
