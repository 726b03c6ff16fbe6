"""keltolib authentication: passwords, sessions, API keys and one-time tokens.

Run it from this directory (it keeps its data in ./.kelto, like quickstart.py):

    python3 auth.py

keltolib does not own users: the application keeps its users and their
password hashes (here a dict stands in for its users table). What keltolib
stores (sessions, API keys, one-time tokens) it keeps as SHA-256 hashes; each
secret is handed out once, in the result that creates it.
"""
import asyncio
import pathlib

import keltolib

HERE = pathlib.Path(__file__).resolve().parent

# The application's users table: user id -> PHC password hash. "bob" was
# imported from an older system that hashed with weaker Argon2id costs
# (m=4096, t=1); his hash is upgraded the first time he logs in.
users = {
    "bob": "$argon2id$v=19$m=4096,t=1,p=1$0IK+ahzKf+PeuAJGKQNDVQ$Cgu5WNapO4SYDVKIhm6kVQ",
}


async def sign_up(client: keltolib.KeltoClient, user: str, password: str) -> None:
    users[user] = await client.hash_password(password)  # Argon2id, off the event loop


async def log_in(client: keltolib.KeltoClient, user: str, password: str) -> str | None:
    """A session token for a correct password, None otherwise."""
    stored = users.get(user)
    if stored is None or not await client.verify_password(password, stored):
        return None
    if client.needs_rehash(stored):  # synchronous: parses the hash, computes nothing
        users[user] = await client.hash_password(password)
        print(f"  {user}'s hash upgraded to {users[user][:31]}...")
    return await client.create_session(user, idle_seconds=1800, absolute_seconds=12 * 3600)


async def main() -> None:
    client = await keltolib.KeltoClient.init_from(str(HERE / "auth.toml"))

    await sign_up(client, "alice", "correct horse battery staple")
    print("alice signed up:", users["alice"][:31] + "...")
    print("alice, wrong password ->", await log_in(client, "alice", "Correct horse battery staple"))
    session = await log_in(client, "alice", "correct horse battery staple")
    assert session is not None  # the right password
    print("alice, right password -> session", session[:8] + "...")
    bob = await log_in(client, "bob", "correct horse battery staple")
    assert bob is not None

    # Each request carries the token (a cookie, say); each validation slides
    # the 30-minute idle deadline, never past the 12-hour absolute one.
    info = await client.validate_session_info(session)
    assert info is not None  # just created
    print(f"request as {info.user_id}: session idles out in {(info.expires_at_ms - info.created_at_ms) / 1000:.0f} s")
    await client.revoke_session(session)  # log out
    print("after logout ->", await client.validate_session(session))
    print("bob's sessions revoked:", await client.revoke_all_sessions("bob"), "; his token now ->",
          await client.validate_session(bob))

    # An API key for a machine client: keep the id to revoke it later, hand
    # the secret over once.
    key = await client.create_api_key("alice", "deploy bot")
    print(f"API key {key.id} ({key.label}): secret {key.secret[:7]}...")
    print("request with the key -> owner", await client.verify_api_key(key.secret))
    await client.revoke_api_key(key.id)
    print("after revocation ->", await client.verify_api_key(key.secret))

    # A password-reset link: the token goes into the e-mail, and works once.
    token = await client.create_token("alice", "password-reset", ttl_seconds=3600)
    print("reset link clicked ->", await client.consume_token(token, "password-reset"))
    print("clicked again ->", await client.consume_token(token, "password-reset"))

    # Expired sessions and tokens stay in the tables until maintain() runs
    # (see quickstart.py for running it in the background).
    await client.maintain()


if __name__ == "__main__":
    asyncio.run(main())
