"""The records, utilities, registry and accounts of veltra.

This initializer belongs to the platform around the system: it makes the
names that the rest of the server imports from ``veltra.bases`` available,
loading the extension modules that hold them.
"""

from veltra.bases.objbank import Identity
from veltra.bases.taskbank import OrvelTask, Task
from veltra.bases.instbank import Dummy, Finish, Instruction, Start
from veltra.bases.utility import docstring, get_memory_by_pid, trace
from veltra.bases.regbank import OrvelRegistry, Snapshot
from veltra.bases.accbank import DataBase, OrvelAccount

__all__ = [
    "DataBase",
    "Dummy",
    "Finish",
    "Identity",
    "Instruction",
    "OrvelAccount",
    "OrvelRegistry",
    "OrvelTask",
    "Snapshot",
    "Start",
    "Task",
    "docstring",
    "get_memory_by_pid",
    "trace",
]
