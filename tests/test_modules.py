"""Conventions every extension module of veltra follows."""

import importlib
import importlib.machinery
import inspect
import pickle
import pkgutil
import pydoc

import pytest

import veltra


def extension_modules(package):
    """The full names of the extension modules that the installed `package` and its subpackages hold,
    found from their files (a module whose loader is the one for extension files)."""
    found = []
    for info in pkgutil.walk_packages(package.__path__, package.__name__ + "."):
        spec = info.module_finder.find_spec(info.name)
        if isinstance(spec.loader, importlib.machinery.ExtensionFileLoader):
            found.append(info.name)
    return sorted(found)


MODULES = extension_modules(veltra)


def test_the_modules_are_found_in_both_packages():
    assert {name.rpartition(".")[0] for name in MODULES} == {"veltra", "veltra.bases"}


def test_loading_every_module_keeps_the_gil_off(run_python):
    result = run_python(f"""
        import importlib, sys
        for name in {MODULES!r}:
            importlib.import_module(name)
        print(sys._is_gil_enabled())
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "False"


@pytest.mark.parametrize("name", MODULES)
def test_second_initialisation_is_refused(run_python, name):
    short = name.rsplit(".", 1)[1]
    result = run_python(f"""
        import importlib, sys
        importlib.import_module({name!r})
        del sys.modules[{name!r}]
        try:
            importlib.import_module({name!r})
        except ImportError as error:
            print(error)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        f"Module '{short}' has already been imported. Re-initialisation is not supported.")


def test_second_interpreter_is_refused(run_python):
    result = run_python(f"""
        import importlib, _interpreters
        for name in {MODULES!r}:
            importlib.import_module(name)
        interp = _interpreters.create()
        for name in {MODULES!r}:
            failure = _interpreters.run_string(interp, "import " + name)
            print(failure.type.__name__, failure.msg)
    """)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.strip().splitlines()
    assert len(lines) == len(MODULES)
    assert set(lines) == {"ImportError Interpreter change detected - this module can only be loaded "
                          "into one interpreter per process."}


@pytest.mark.parametrize("name", MODULES)
def test_module_identity(name):
    module = importlib.import_module(name)
    assert module.__name__ == name and module.__spec__.name == name
    assert module.__file__.endswith(".so")


# ------------------------------------------------- operations behave like functions

from veltra.bases.instbank import Instruction  # noqa: E402
from veltra.bases.objbank import Identity  # noqa: E402
from veltra.bases.utility import hexdigest, timestamp  # noqa: E402

FunctionType = type(Identity.__init__)


def test_operations_bind_like_python_functions():
    record = Instruction(1, 2, [])
    bound = record.timestamp
    assert inspect.ismethod(bound) and bound.__self__ is record and bound.__func__ is Instruction.timestamp
    assert Instruction.__dict__["timestamp"].__get__(None, Instruction) is Instruction.timestamp
    bound("x")
    Instruction.timestamp(record, "y")
    assert list(record.lifetime) == ["x", "y"]
    assert type(hexdigest) is FunctionType and type(Instruction.__lt__) is FunctionType


def test_operation_names_and_module():
    assert Instruction.timestamp.__name__ == "timestamp"
    assert Instruction.timestamp.__qualname__ == "Instruction.timestamp"
    assert Instruction.timestamp.__module__ == "veltra.bases.instbank"
    assert hexdigest.__qualname__ == "hexdigest" and hexdigest.__module__ == "veltra.bases.utility"
    assert repr(hexdigest).startswith("<function hexdigest at 0x")


def test_documentation_is_writable_and_per_function():
    function = Identity.__call__
    assert function.__doc__ is None
    function.__doc__ = "The identity map."
    try:
        assert Identity.__call__.__doc__ == "The identity map."
        assert Identity.__init__.__doc__.startswith("Description")
        assert "The identity map." in pydoc.render_doc(Identity)
    finally:
        function.__doc__ = None
    assert function.__doc__ is None


def test_functions_carry_attributes_and_abstract_flag():
    import abc

    function = Identity.__call__
    assert not getattr(function, "__isabstractmethod__", False)
    function.__isabstractmethod__ = True
    try:
        Abstract = abc.ABCMeta("Abstract", (), {"__call__": function})
        with pytest.raises(TypeError, match="abstract"):
            Abstract()
    finally:
        del function.__isabstractmethod__
    assert vars(function) == {}


@pytest.mark.parametrize(
    "function, text",
    [
        (Identity.__init__, "(self, tid: int, name: str = '', user: str = '', priority: int = 0)"),
        (Instruction.timestamp, "(self, when: str = 'put', moment: float = 0.0)"),
        (Instruction.__init__, "(self, tid: int, sid: int, cache, method: str = '', extra: dict = {}, "
                               "jump: list = [], name: str = '', user: str = '', priority: int = 0)"),
        (Identity.__call__, "(self, *args, **kwargs)"),
        (hexdigest, "(target: str)"),
        (timestamp, "(moment: float = 0.0)"),
    ],
)
def test_signatures(function, text):
    assert str(inspect.signature(function)) == text


def test_signature_of_bound_method_and_override():
    assert str(inspect.signature(Instruction(1, 2, []).timestamp)) == "(when: str = 'put', moment: float = 0.0)"
    assert str(inspect.signature(Identity)) == "(tid: int, name: str = '', user: str = '', priority: int = 0)"
    function = Identity.__call__
    function.__signature__ = inspect.Signature()
    try:
        assert str(inspect.signature(function)) == "()"
    finally:
        del function.__signature__
    assert str(inspect.signature(function)) == "(self, *args, **kwargs)"


def test_functions_pickle_by_reference():
    assert pickle.loads(pickle.dumps(hexdigest)) is hexdigest
    assert pickle.loads(pickle.dumps(Instruction.timestamp)) is Instruction.timestamp


def test_failures_inside_operations_reach_python():
    # The constructor's writes fail on an object without members: an error, not a crash.
    with pytest.raises(AttributeError):
        Identity.__init__(object(), 1)
    with pytest.raises(TypeError):
        FunctionType()


class Job(Identity):
    def __init__(self, tid, note):
        super().__init__(tid, user="me")
        self.note = note

    def __call__(self):
        return super().__call__() | {"note": self.note}


def test_records_subclass_in_python():
    job = Job(3, "hi")
    assert job() == {"tid": 3, "name": "", "user": "me", "priority": 0, "system": "", "note": "hi"}
    clone = pickle.loads(pickle.dumps(job))
    assert type(clone) is Job and list(vars(clone)) == list(vars(job)) and clone() == job()


# ------------------------------------------------ classes derived from host classes

import abc  # noqa: E402
import concurrent.futures  # noqa: E402
import multiprocessing  # noqa: E402
import queue  # noqa: E402
import threading  # noqa: E402

from veltra.bases.objbank import AttributeDict  # noqa: E402
from veltra.queues import PriorityQueue, Queue  # noqa: E402
from veltra.service import ProcessPoolExecutor, Service, ThreadPoolExecutor  # noqa: E402
from veltra.thread import MonitorProcess, MonitorThread  # noqa: E402


@pytest.mark.parametrize(
    "cls, host",
    [
        (Queue, queue.Queue),
        (PriorityQueue, queue.PriorityQueue),
        (ProcessPoolExecutor, concurrent.futures.ProcessPoolExecutor),
        (ThreadPoolExecutor, concurrent.futures.ThreadPoolExecutor),
        (MonitorThread, threading.Thread),
        (MonitorProcess, multiprocessing.Process),
        (Service, abc.ABC),
        (AttributeDict, dict),
    ],
)
def test_classes_derive_from_host_classes(cls, host):
    assert issubclass(cls, host)
    assert pickle.loads(pickle.dumps(cls)) is cls
    own = [value for value in vars(cls).values() if type(value) is FunctionType]
    assert own, "the class's operations are the package's own functions"
    for function in own:
        assert function.__qualname__ == f"{cls.__name__}.{function.__name__}"
        assert function.__module__ == cls.__module__


def test_abstract_base_refuses_incomplete_subclasses():
    assert type(Service) is abc.ABCMeta and Service.execute.__isabstractmethod__ is True
    with pytest.raises(TypeError, match="abstract"):
        Service()

    class Stage(Service):
        def execute(self, *args, **kwargs):
            return None

    assert Stage().finished is False
