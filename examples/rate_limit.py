"""keltolib rate limiting: throttle logins, answer with RateLimit headers.

Run it from this directory, next to kelto.toml (the embedded server keeps its
data in ./.kelto; the buckets are shared by every process on that database):

    python3 rate_limit.py
"""
import asyncio
import math

import keltolib


def headers(decision: keltolib.Decision) -> dict[str, str]:
    """The HTTP response headers a decision maps onto."""
    out = {
        "RateLimit-Limit": str(decision.limit),
        "RateLimit-Remaining": str(decision.remaining),
        "RateLimit-Reset": str(math.ceil(decision.reset_after_seconds)),
    }
    if decision.retry_after_seconds is not None:
        out["Retry-After"] = str(math.ceil(decision.retry_after_seconds))
    return out


async def login_attempt(client: keltolib.KeltoClient, user: str) -> str:
    # Five attempts a minute per user, refilled smoothly (token bucket).
    # A security limit fails closed: if the database is down, refuse.
    try:
        d = await client.rate_limit_check("login", user, 5, 60, fail_open=False)
    except keltolib.UnavailableError:
        return "503, try again shortly"
    return "200 ok" if d.allowed else f"429 {headers(d)}"


async def main() -> None:
    client = await keltolib.KeltoClient.init()  # reads ./kelto.toml
    for attempt in range(1, 8):
        print(f"login attempt {attempt} for alice ->", await login_attempt(client, "alice"))

    # 100 API calls per hour per key, counted over a sliding window. Omitting
    # fail_open follows [ratelimit] fail_open in kelto.toml (true by default):
    # a database outage lets traffic through rather than taking the API down.
    d = await client.rate_limit_check("api", "key-123", 100, 3600, algo="sliding_window")
    print("api key-123 ->", "allowed" if d.allowed else "denied", headers(d))


if __name__ == "__main__":
    asyncio.run(main())
