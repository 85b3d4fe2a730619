"""veltra: the core of a task-execution server.

The package's operations live in its extension modules (``veltra.queues``,
``veltra.scheduler``, ..., ``veltra.bases.objbank``, ...). This file only marks
the package; importing it loads no extension.
"""
