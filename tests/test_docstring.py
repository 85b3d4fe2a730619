"""Copying documentation texts between classes: docstring and document."""

import functools
import inspect

import pytest

import veltra.bases
from veltra.bases import objbank, utility
from veltra.bases.utility import docstring, document


def make_sources():
    class First:
        def create(self):
            """Create from First"""

        def query(self):
            """Query from First"""

        def clear(self):
            pass

    class Second:
        def query(self):
            """Query from Second"""

    return First, Second


def make_mixin():
    class Ancestor:
        def create(self):
            """Ancestor's own create"""

        def history(self):
            """Ancestor's history"""

    class Mixin(Ancestor):
        """The mix-in."""

        def create(self, *args):
            """Mixin's create"""

        def query(self):
            """Mixin's query"""

        def clear(self):
            """Mixin's clear"""

        def keep(self):
            """Mixin's keep"""

        @staticmethod
        def remove():
            """static"""

        @property
        def nodes(self):
            """property"""

    return Ancestor, Mixin


def test_wrapped_copies_texts_onto_the_class_and_its_ancestors():
    first, second = make_sources()
    ancestor, mixin = make_mixin()
    wrapper = docstring([first, second])
    wrapped = wrapper(mixin)
    # nothing is copied before the first call
    assert mixin.create.__doc__ == "Mixin's create"
    assert wrapped() is mixin and wrapped(1, 2, key=3) is mixin
    assert mixin.create.__doc__ == ancestor.create.__doc__ == "Create from First"
    assert mixin.query.__doc__ == "Query from Second"  # the later source wins
    assert mixin.clear.__doc__ is None  # a source member without text clears it
    assert mixin.keep.__doc__ == "Mixin's keep" and ancestor.history.__doc__ == "Ancestor's history"
    assert mixin.__dict__["remove"].__doc__ == "static" and mixin.nodes.__doc__ == "property"
    assert mixin.__doc__ == "The mix-in."
    assert object.__init__.__doc__ == "Initialize self.  See help(type(self)) for accurate signature."


def test_every_call_copies_again_from_the_sources_as_they_are_then():
    first, second = make_sources()
    _, mixin = make_mixin()
    wrapped = docstring([first])(mixin)
    wrapped()
    first.create.__doc__ = "changed"
    mixin.keep.__doc__ = "untouched"
    assert mixin.create.__doc__ == "Create from First"
    wrapped()
    assert mixin.create.__doc__ == "changed" and mixin.keep.__doc__ == "untouched"


def test_applied_at_definition_the_name_denotes_wrapped():
    first, _ = make_sources()

    @docstring([first])
    class Graph:
        """Graph text."""

        def create(self):
            pass

    assert not isinstance(Graph, type) and callable(Graph)
    assert (Graph.__name__, Graph.__qualname__, Graph.__doc__, Graph.__module__) == (
        "Graph", "test_applied_at_definition_the_name_denotes_wrapped.<locals>.Graph", "Graph text.", __name__)
    cls = Graph()
    assert isinstance(cls, type) and Graph.__wrapped__ is cls and Graph() is cls
    assert cls.create.__doc__ == "Create from First"

    class Factory(Graph()):
        pass

    assert Factory.create.__doc__ == "Create from First"


def test_empty_source_list_changes_nothing():
    _, mixin = make_mixin()
    before = {name: getattr(mixin, name).__doc__ for name in ("create", "query", "clear", "keep")}
    assert docstring([])(mixin)() is mixin
    assert {name: getattr(mixin, name).__doc__ for name in before} == before


def test_only_the_sources_own_members_count():
    class Base:
        def keep(self):
            """inherited text"""

    class Source(Base):
        pass

    _, mixin = make_mixin()
    docstring([Source])(mixin)()
    assert mixin.keep.__doc__ == "Mixin's keep"


def test_functions_written_in_cpp_take_texts_too():
    # The factory's operations and the registry's are of the package's own
    # function type; the copy treats them as plain functions.
    source = type("Source", (), {"update": objbank.OrvelObject.update})
    target_function = objbank.AttributeDict.__getattr__
    target = type("Target", (), {"update": target_function, "todict": objbank.OrvelObject.todict})
    saved = target_function.__doc__
    try:
        docstring([source])(target)()
        assert target_function.__doc__ == objbank.OrvelObject.update.__doc__
        assert target_function.__doc__.startswith("Add attributes to the class from a dict")
        assert objbank.OrvelObject.todict.__doc__ is None
    finally:
        target_function.__doc__ = saved
    assert objbank.AttributeDict.__getattr__.__doc__ is None


def test_sources_may_be_written_in_cpp():
    class Mixin:
        def update(self, d):
            """forwards"""

        def todict(self, parent=None):
            """forwards"""

    docstring([objbank.OrvelObject])(Mixin)()
    assert Mixin.update.__doc__ == objbank.OrvelObject.update.__doc__
    assert Mixin.todict.__doc__ is None


def test_a_text_that_cannot_be_read_leaves_the_function_alone():
    class Source:
        @property
        def __doc__(self):
            raise AttributeError("no text")

    class WithMember:
        create = Source()

    class Broken:
        @property
        def __doc__(self):
            raise ValueError("broken text")

    class Failing:
        create = Broken()

    _, mixin = make_mixin()
    docstring([WithMember])(mixin)()
    assert mixin.create.__doc__ == "Mixin's create"
    with pytest.raises(ValueError, match="broken text"):
        docstring([Failing])(mixin)()


@pytest.mark.parametrize(
    "call, error, text",
    [
        (lambda: docstring((int,)), TypeError,
         "Argument 'src' has incorrect type (expected list, got tuple)"),
        (lambda: docstring(None), TypeError, "Argument 'src' has incorrect type (expected list, got NoneType)"),
        (lambda: docstring([1]), AttributeError, None),
        (lambda: docstring([])(5)(), AttributeError, None),
        (lambda: docstring([])(), TypeError, None),
        (lambda: docstring([])(int, str), TypeError, None),
    ],
)
def test_failures(call, error, text):
    with pytest.raises(error) as failure:
        call()
    if text:
        assert str(failure.value) == text


def test_wrapper_and_wrapped_are_operations():
    wrapper = docstring([])
    assert wrapper.__name__ == "wrapper" and wrapper.__qualname__ == "docstring.<locals>.wrapper"
    wrapped = wrapper(dict)
    assert wrapped.__wrapped__ is dict and inspect.unwrap(wrapped) is dict
    assert str(inspect.signature(wrapper)) == "(cls)"
    assert veltra.bases.docstring is docstring and utility.document is document
    # the standard wrapping, as functools gives it
    assert all(getattr(wrapped, name) == getattr(dict, name) for name in functools.WRAPPER_ASSIGNMENTS
               if hasattr(dict, name))


# ------------------------------------------------------------------ document


def test_document_copies_onto_the_targets_own_functions():
    class Base:
        def inherited(self):
            """base's own"""

    class Target(Base):
        def create(self):
            """target create"""

        def query(self):
            """target query"""

        def lonely(self):
            """no twin"""

        @staticmethod
        def clear():
            """static"""

    class Parent:
        def query(self):
            """from the parent"""

    class Based(Parent):
        create = 5

        def inherited(self):
            """based inherited"""

        def clear(self):
            """based clear"""

    assert document(Target, Based) is None
    assert Target.create.__doc__ == (5).__doc__
    assert Target.query.__doc__ == "from the parent"
    assert Target.lonely.__doc__ == "no twin"
    assert Target.__dict__["clear"].__doc__ == "static"
    assert Base.inherited.__doc__ == "base's own"


def test_document_passes_over_attribute_errors_only():
    class Target:
        def create(self):
            """kept"""

    class Raising:
        def __getattr__(self, name):
            raise AttributeError(name)

    class Failing:
        def __getattr__(self, name):
            raise LookupError(name)

    document(Target, Raising())
    assert Target.create.__doc__ == "kept"
    with pytest.raises(LookupError):
        document(Target, Failing())
    with pytest.raises(AttributeError):
        document(5, Target)
