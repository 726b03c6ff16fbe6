"""keltolib feature flags and runtime configuration.

Run it from this directory (it keeps its data in ./.kelto, like quickstart.py):

    python3 feature_flags.py

Flag checks are answered from a per-process cache (30 s), so they cost no
database round trip on a hot path; another process's change shows here within
30 seconds, this process's own changes at once.
"""
import asyncio
import os
import pathlib

import keltolib

HERE = pathlib.Path(__file__).resolve().parent


async def main() -> None:
    client = await keltolib.KeltoClient.init_from(str(HERE / "feature_flags.toml"))

    # Runtime configuration: stored values, overridable per process from the environment.
    await client.config_set("checkout.currency", "EUR")
    print("checkout.currency ->", await client.config_get("checkout.currency"))
    os.environ["KELTO_CFG_CHECKOUT.CURRENCY"] = "USD"  # e.g. set by the deployment
    print("with KELTO_CFG_CHECKOUT.CURRENCY set ->", await client.config_get("checkout.currency"))
    del os.environ["KELTO_CFG_CHECKOUT.CURRENCY"]

    # A gradual rollout: a stable 25% of users, the same users on every check and in every process.
    await client.set_flag_percent("new-checkout", 25)
    users = [f"user-{i}" for i in range(1000)]
    enabled = [u for u in users if await client.flag("new-checkout", False, u)]
    print(f"new-checkout: on for {len(enabled)} of {len(users)} users, e.g. {enabled[:3]}")
    # Raising the percentage keeps everyone who already had it.
    await client.set_flag_percent("new-checkout", 50)
    assert all([await client.flag("new-checkout", False, u) for u in enabled])

    # Named users only.
    await client.set_flag_allow_list("beta-dashboard", ["alice", "bob"])
    for who in ("alice", "carol"):
        print(f"beta-dashboard for {who} ->", await client.flag("beta-dashboard", False, who))

    # A kill switch, and what an unknown flag answers: the default the caller passes.
    await client.set_flag_off("payments-v2")
    print("payments-v2 ->", await client.flag("payments-v2", True))
    await client.delete_flag("payments-v2")
    print("payments-v2 after delete_flag ->", await client.flag("payments-v2", True))


if __name__ == "__main__":
    asyncio.run(main())
