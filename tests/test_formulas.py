"""Snapshot formulas: the template of a formula, its operands, and the arithmetic evaluator."""

import math

import pytest

from veltra.bases.regbank import OrvelRegistry, Snapshot
from helpers_registry import Quiet


@pytest.fixture
def registry():
    reg = OrvelRegistry(registry={
        "Q0": {"setting": {"LO": 3}},
        "Q1": {"a": 2, "c": 5, "x": -3, "big": 6500000000.0, "tiny": 1e-05, "sum": "2+3", "text": "word",
               "map": {"k": 1}, "cell": {"otype": "OrvelAttribute", "value": 4}},
    })
    reg.log = Quiet()
    return reg


@pytest.fixture
def view(registry):
    return Snapshot(registry)


def value_of(expression):
    """The value that the evaluator gives for an expression, through a formula."""
    target, value = Snapshot().evaluate("{y}=" + expression)
    assert target == "y"
    return value


def failure_of(expression):
    view = Snapshot()
    with pytest.raises(Exception) as caught:
        view.evaluate("{y}=" + expression)
    assert view.cache == {}
    return caught


# ---------------------------------------------------------------- formulas


def test_the_example_formula(registry, view):
    assert view.evaluate("⟨Q1.params⟩ = ⟨Q0.setting.LO⟩ * 2 + 500") == ("Q1.params", 506)
    assert view.cache == {"Q1.params": 506}
    assert registry.query("Q1.params").startswith("Failed to query Q1.params")


@pytest.mark.parametrize("formula, target, value", [
    ("⟨Q1.b⟩ = ⟨Q1.a⟩ + ⟨Q1.c⟩", "Q1.b", 7),
    ("{Q1.b}={Q1.a}+{Q1.c}", "Q1.b", 7),  # ASCII braces act as the brackets do
    ("⟨Q1.b⟩⟨Q1.a⟩*2", "Q1.b", 4),  # "=" and blanks are removed
    ("⟨Q1.b⟩ = 1 000", "Q1.b", 1000),
    ("⟨Q1.y⟩ = ⟨Q1.x⟩**2", "Q1.y", -9),  # the value's text stands unchanged: -3**2
    ("⟨Q1.y⟩ = 7 / 2", "Q1.y", 3.5),
    ("⟨Q1.y⟩ = 7 // 2", "Q1.y", 3),
    ("⟨Q1.y⟩ = ⟨Q1.big⟩ + 1", "Q1.y", 6500000001.0),
    ("⟨Q1.y⟩ = ⟨Q1.tiny⟩ * 2", "Q1.y", 2e-05),
    ("⟨Q1.y⟩ = ⟨Q1.sum⟩ * 2", "Q1.y", 8),  # a text contributes its characters
    ("⟨Q1.y⟩ = ⟨Q1.a!r⟩ + 1", "Q1.y", 3),  # the conversion mark is ignored
    ("abc⟨Q1.y⟩ = 2", "Q1.y", 2),  # what comes before the target is ignored
    ("{}⟨Q1.y⟩ = 2", "Q1.y", 2),  # an empty field names no target
    ("⟨Q1.y⟩ = ⟨⟩3", "Q1.y", 3),  # nor an operand
    ("⟨Q1.y⟩ =\t2 *\n3", "Q1.y", 6),  # other white space stays and is skipped
])
def test_formulas(view, formula, target, value):
    assert view.evaluate(formula) == (target, value)
    assert view.cache[target] == value and type(view.cache[target]) is type(value)


def test_operands_see_earlier_overrides(registry, view):
    view.update("Q1.a", 10)
    assert view.evaluate("⟨Q1.b⟩ = ⟨Q1.a⟩ + 1") == ("Q1.b", 11)
    assert view.evaluate("⟨Q1.c⟩ = ⟨Q1.b⟩ * 2") == ("Q1.c", 22)
    for expected in (11, 12, 13):
        assert view.evaluate("⟨Q1.a⟩ = ⟨Q1.a⟩ + 1") == ("Q1.a", expected)
    assert registry.query("Q1.a") == 2 and registry.query("Q1.c") == 5
    # A stored value does not follow its operands.
    view.update("Q1.b", 0)
    assert view.query("Q1.c") == 22


def test_target_redirected_by_a_pattern(registry, view):
    registry.create("gate", {"Q1": "@Q7", "Q7": {"f": 1}})
    registry.declare([r"gate\.Q1"])
    assert view.evaluate("⟨gate.Q1.f⟩ = ⟨gate.Q1.f⟩ + 1") == ("gate.Q1.f", 2)
    assert view.cache == {"gate.Q7.f": 2}


@pytest.mark.parametrize("formula, reason", [
    ("⟨Q1.y⟩ = ⟨Q1.map⟩", "unexpected '{' at character 1"),  # a map's text form
    ("⟨Q1.y⟩ = ⟨Q1.cell⟩ + 1", "unexpected '<' at character 1"),  # the cell itself, not its value
    ("⟨Q1.y⟩ = ⟨Q1.text⟩", "unexpected 'w' at character 1"),
    ("⟨Q1.y⟩ = ⟨Q1.missing⟩ + 1", "unexpected 'F' at character 1"),  # the registry's failure text
    ("⟨Q1.y⟩ = ⟨Q1.a:>3⟩", "unexpected '{' at character 1"),  # a format spec stands as written
    ("⟨Q1.y⟩ = ⟨Q1.a⟩ / 0", "division by zero"),
    ("⟨Q1.y⟩ =", "unexpected end of expression"),
    ("no field at all", "unexpected end of expression"),
    ("", "unexpected end of expression"),
])
def test_failures_of_evaluation(view, formula, reason):
    with pytest.raises(Exception) as caught:
        view.evaluate(formula)
    assert type(caught.value) is Exception
    assert str(caught.value) == f"Failed to execute {formula}: {reason}"
    assert caught.value.__context__ is not None and view.cache == {}


@pytest.mark.parametrize("formula, message", [
    ("⟨Q1.y⟩ = 2 }", "Single '}' encountered in format string"),
    ("⟨Q1.y⟩ = 2 {", "Single '{' encountered in format string"),
    ("⟨Q1.y⟩ = ⟨Q1.a", "expected '}' before end of string"),
    ("⟨Q1.y⟩ = {Q1.a{b}}", "unexpected '{' in field name"),
    ("⟨Q1.y⟩ = {Q1.a!", "end of string while looking for conversion specifier"),
    ("⟨Q1.y⟩ = {Q1.a!rx}", "expected ':' after conversion specifier"),
    ("⟨Q1.y⟩ = {Q1.a:{}", "unmatched '{' in format spec"),
])
def test_templates_that_cannot_be_cut(view, formula, message):
    with pytest.raises(ValueError, match=f"^{message}$".replace("{", r"\{").replace("}", r"\}")):
        view.evaluate(formula)
    assert view.cache == {}


def test_brackets_inside_field_names_and_doubled_braces(view):
    # "[" hides the ":" of its field name; the registry refuses the name.
    with pytest.raises(Exception, match=r"^Failed to execute .*: unexpected 'F'"):
        view.evaluate("⟨Q1.y⟩ = {Q1.a[:]}")
    # A doubled brace is a literal brace in the expression, which the evaluator refuses.
    with pytest.raises(Exception, match=r"^Failed to execute .*: unexpected '\{'"):
        view.evaluate("⟨Q1.y⟩ = {{1}}")


def test_formula_must_be_a_text(view):
    with pytest.raises(TypeError, match=r"^Argument 'formula' has incorrect type \(expected str, got bytes\)$"):
        view.evaluate(b"{y}=1")


# ------------------------------------------------------------- evaluator


@pytest.mark.parametrize("expression, value", [
    ("2+3*4", 14), ("(2+3)*4", 20), ("10-2-3", 5), ("2*3**2", 18), ("2**3**2", 512), ("(2**3)**2", 64),
    ("-3**2", -9), ("(-3)**2", 9), ("2**-1", 0.5), ("-2**-2", -0.25), ("--3", 3), ("+-+3", -3), ("3-+-2", 5),
    ("7/2", 3.5), ("4/2", 2.0), ("7//2", 3), ("-7//2", -4), ("7//-2", -4), ("-7%3", 2), ("7%-3", -2),
    ("7.5//2", 3.0), ("7.5%2", 1.5), ("-7.5%2", 0.5), ("2**0.5", math.sqrt(2)), ("2.0**3", 8.0), ("0**0", 1),
    ("1e3", 1000.0), (".5", 0.5), ("5.", 5.0), ("1.5E-3", 0.0015), ("1e+2", 100.0), ("007", 7), ("0", 0),
    ("10**-400", 0.0), ("1**(2**8000)", 1), ("(-1)**(2**8000+1)", -1), ("2**8191", 2**8191),
    ("((((((1))))))", 1), ("1" * 2466, int("1" * 2466)), ("0" * 5000 + "1", 1),
    ("1+" * 4000 + "1", 4001), ("2*3 % 4 // 1", 2),
])
def test_evaluator_values(expression, value):
    result = value_of(expression)
    assert result == value and type(result) is type(value)


@pytest.mark.parametrize("expression, kind, reason", [
    ("1/0", ZeroDivisionError, "division by zero"),
    ("1//0", ZeroDivisionError, "by zero"),
    ("1%0", ZeroDivisionError, "modulo"),
    ("1.0/0", ZeroDivisionError, "division by zero"),
    ("0**-1", ZeroDivisionError, "negative power"),
    ("(-8)**(1/3)", ValueError, "power without a real result"),
    ("(-8.0)**0.5", ValueError, "power without a real result"),
    ("1e999", OverflowError, "floating-point overflow"),
    ("1e308*10", OverflowError, "floating-point overflow"),
    ("2.0**10000", OverflowError, "range"),
    ("2**8192", ValueError, "integer result larger than 8192 bits"),
    ("9**9**9", ValueError, "integer result larger than 8192 bits"),
    ("10**10**100", ValueError, "integer result larger than 8192 bits"),
    ("(2**8000)*(2**8000)", ValueError, "integer result larger than 8192 bits"),
    ("1" * 2468, ValueError, "integer result larger than 8192 bits"),
    ("2**8191*1.0", OverflowError, "too large to convert to float"),
    ("(2**1000)/1e-300", OverflowError, "floating-point overflow"),
    ("", ValueError, "unexpected end of expression"),
    ("1+", ValueError, "unexpected end of expression"),
    ("(1", ValueError, "unexpected end of expression"),
    ("1)", ValueError, "unexpected ')' at character 2"),
    ("()", ValueError, "unexpected ')' at character 2"),
    ("1\t2", ValueError, "unexpected '2' at character 3"),
    ("2***3", ValueError, "unexpected '*'"),
    ("2**", ValueError, "unexpected end of expression"),
    ("1e", ValueError, "unexpected 'e' at character 2"),
    ("1e+", ValueError, "unexpected 'e' at character 2"),
    ("..5", ValueError, "unexpected '.' at character 1"),
    ("1..2", ValueError, "unexpected '.' at character 3"),
    ("0x10", ValueError, "unexpected 'x' at character 2"),
    ("1_000", ValueError, "unexpected '_' at character 2"),
    ("3j", ValueError, "unexpected 'j'"),
    ("abc", ValueError, "unexpected 'a' at character 1"),
    ("True", ValueError, "unexpected 'T'"),
    ("inf", ValueError, "unexpected 'i'"),
    ("nan", ValueError, "unexpected 'n'"),
    ("'a'", ValueError, "unexpected '''"),
    ("[1]", ValueError, "unexpected '['"),
    ("1<<9999", ValueError, "unexpected '<'"),
    ("¹", ValueError, "unexpected '¹'"),
    ("١٢", ValueError, "unexpected '١'"),  # only ASCII digits are digits
])
def test_evaluator_failures(expression, kind, reason):
    caught = failure_of(expression)
    inner = caught.value.__context__
    assert isinstance(inner, kind)
    assert str(caught.value).startswith("Failed to execute {y}=" + expression + ": ")
    assert reason in str(caught.value)


@pytest.mark.parametrize("expression", [
    "__import__('os').system('touch HACKED')",
    "().__class__.__bases__[0].__subclasses__()",
    "open('HACKED','w')",
    "exec('1')",
    "lambda:1",
    "[x for x in ()]",
    "1 if 1 else 2",
    "(1).__class__",
    "print(1)",
    "globals()",
])
def test_code_is_never_run(tmp_path, monkeypatch, capsys, expression):
    monkeypatch.chdir(tmp_path)
    failure_of(expression)
    # through an operand's text as well
    registry = OrvelRegistry(registry={"Q": {"code": expression}})
    registry.log = Quiet()
    with pytest.raises(Exception, match="^Failed to execute "):
        Snapshot(registry).evaluate("{y}={Q.code}")
    assert list(tmp_path.iterdir()) == []
    assert all(" [Registry] " in line for line in capsys.readouterr().out.splitlines())  # no other output


@pytest.mark.parametrize("expression, reason", [
    ("(" * 101 + "1" + ")" * 101, "nested more than 100 levels deep"),
    ("-" * 101 + "1", "nested more than 100 levels deep"),
    ("2**" * 101 + "1", "nested more than 100 levels deep"),
    ("(" * 5000, "nested more than 100 levels deep"),
    ("(" * 100000, "expression longer than 10000 characters"),
    ("1+" * 5000 + "1", "expression longer than 10000 characters"),
    ("9" * 20000, "expression longer than 10000 characters"),
])
def test_work_an_expression_may_demand_is_bounded(expression, reason):
    assert reason in str(failure_of(expression).value)
    assert value_of("(" * 100 + "1" + ")" * 100) == 1 and value_of("-" * 100 + "1") == 1


def test_long_formulas_stop_reading_operands(registry):
    asked = []

    class Counting(Snapshot):
        def query(self, path, base=False):
            asked.append(path)
            return super().query(path, base)

    view = Counting(registry)
    with pytest.raises(Exception, match="expression longer than 10000 characters"):
        view.evaluate("{y}=" + "+{Q1.a}" * 20000)
    assert 0 < len(asked) < 6000 and view.cache == {}
