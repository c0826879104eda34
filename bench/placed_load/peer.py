"""Other load tools run beside steadyload, as a user runs them: the name in
the tables, and the command for a count of workers and a rate."""

import shutil

PEERS = {
    "stress-ng": [
        ("stress-ng", []),
        ("stress-ng loop", ["--cpu-method", "loop"]),
    ],
}
PACKAGES = {"stress-ng": "stress-ng"}


def variants(peer):
    """[(name, command(workers, rate))] of the peer's variants."""
    def command(extra):
        return lambda workers, rate: [peer, "--cpu", str(workers), "--cpu-load", str(rate), *extra]
    return [(name, command(extra)) for name, extra in PEERS[peer]]


def installed(peer):
    return shutil.which(peer) is not None
