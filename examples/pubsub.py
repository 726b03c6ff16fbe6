"""keltolib publish/subscribe: a chat room on PostgreSQL LISTEN/NOTIFY.

Every subscriber of a topic receives each payload published on it after it
subscribed, in any process using the same database; nothing is stored, so a
payload published while nobody listens (or while the connection is being
re-established) is gone. Use the job queue for work that must not be lost.

Run it from this directory, next to pubsub.toml:

    python3 pubsub.py                  # a listener and a speaker in one process
    python3 pubsub.py listen           # with KELTO_DATABASE_URL set, in one terminal,
    python3 pubsub.py say hello there  # and then in another
"""
import asyncio
import json
import pathlib
import sys

import keltolib

CONFIG = str(pathlib.Path(__file__).with_name("pubsub.toml"))
ROOM = "chat:lobby"


async def print_messages(sub: keltolib.Subscription) -> None:
    async for payload in sub:  # bytes; the loop ends quietly once sub.aclose() is called
        message = json.loads(payload)
        print(f"  <{message['from']}> {message['text']}")


async def say(client: keltolib.KeltoClient, who: str, text: str) -> None:
    # Payloads are text of at most 7000 bytes: JSON suits them well.
    await client.pubsub_publish(ROOM, json.dumps({"from": who, "text": text}))


async def main() -> None:
    client = await keltolib.KeltoClient.init_from(CONFIG)
    if sys.argv[1:2] == ["say"]:
        await say(client, "terminal", " ".join(sys.argv[2:]) or "hello")
        return
    sub = await client.pubsub_subscribe(ROOM)  # registered once this returns
    print(f"listening on {ROOM} (channel {client.pubsub_channel(ROOM)})")
    if sys.argv[1:2] == ["listen"]:
        await print_messages(sub)  # until Ctrl-C
        return
    listener = asyncio.create_task(print_messages(sub))
    for text in ("hello", "anyone here?", "bye"):
        await say(client, "demo", text)
    await asyncio.sleep(0.5)  # let the listener print what arrived
    await sub.aclose()        # unsubscribes now; the pending read ends the loop
    await listener


if __name__ == "__main__":
    asyncio.run(main())
