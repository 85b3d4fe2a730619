"""What the registry tests share: the standard root nodes, a quiet logger and small readers."""

from veltra.bases.regbank import OrvelRegistry

STANDARD = ["dev", "etc", "var", "usr"]


class Quiet:
    """A logger that only answers, so that tests that print nothing stay readable."""

    def _answer(self, text):
        return text

    debug = info = warning = error = critical = _answer


def timeline(registry):
    """The registry's operation timeline itself."""
    return vars(registry)["_OrvelRegistry__cruds"]


def bound(home, system="plant"):
    """The registry of `system` bound to the checkpoint folder of `home`."""
    return OrvelRegistry(cpdir=home / "cfg" / f"{system}.ckpt")
