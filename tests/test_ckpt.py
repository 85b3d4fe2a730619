"""The registry's ".ckpt" checkpoint codec: round trips, what the writer refuses, hostile files.

The codec is reached through the registry module's private functions
`_ckpt_encode(table) -> bytes` and `_ckpt_decode(bytes) -> dict`.
"""

import math
import os
import pickle
import random
import struct
import sys
import threading
from collections import OrderedDict

import pytest

from veltra.bases import regbank
from veltra.bases.objbank import AttributeDict, Identity, OrvelAttribute, OrvelNode, OrvelObject
from veltra.bases.taskbank import OrvelTask, Task

encode = regbank._ckpt_encode
decode = regbank._ckpt_decode

MAGIC = b"\x89VCKPT\r\n"
MAX_DEPTH = 1000  # nested containers and records, the node table included
MAX_VALUES = 1 << 24  # tagged values per file
SHARED = 0x80  # flag of a container or record tag: the value gets an id


# ------------------------------------------------------------------ helpers


def varint(n: int) -> bytes:
    out = bytearray()
    while n >= 0x80:
        out.append((n & 0x7F) | 0x80)
        n >>= 7
    out.append(n)
    return bytes(out)


def frame(body: bytes, values: int | None = None, ids: int | None = None, version: int = 1) -> bytes:
    """A file around `body`. The counts default to the most a body of this
    size may announce, so that a fault inside the body is what gets reported."""
    values = len(body) if values is None else values
    ids = values if ids is None else ids
    return MAGIC + bytes([version]) + struct.pack("<II", values, ids) + body


def table_of(member: bytes, value: bytes) -> bytes:
    """The body of a node table with one entry (name given as tagged bytes)."""
    return bytes([ord("d") | SHARED]) + varint(1) + member + value


def key(text: str) -> bytes:
    raw = text.encode()
    return b"S" + varint(len(raw)) + raw


def members(obj):
    return vars(obj)


def assert_same_graph(original, restored):
    """`restored` is `original` rebuilt: same types, member order, values
    (floats bit for bit), and the same sharing of containers and records."""
    mapped, seen_restored = {}, set()
    stack = [(original, restored)]
    while stack:
        a, b = stack.pop()
        assert type(a) is type(b), (a, b)
        if type(a) is float:
            assert struct.pack("<d", a) == struct.pack("<d", b)
            continue
        if type(a) in (str, int, bool, type(None)):
            assert a == b
            continue
        if id(a) in mapped:
            assert mapped[id(a)] is b
            continue
        assert id(b) not in seen_restored, "two originals restored as one object"
        mapped[id(a)] = b
        seen_restored.add(id(b))
        if type(a) in (list, tuple):
            assert len(a) == len(b)
            stack.extend(zip(a, b))
        elif isinstance(a, dict):
            assert [(type(k), k) for k in a] == [(type(k), k) for k in b]
            stack.extend(zip(a.values(), b.values()))
            if type(a) is AttributeDict:
                assert vars(b) == {}
        else:
            assert list(members(a)) == list(members(b))
            stack.extend(zip(members(a).values(), members(b).values()))


NAN_WITH_PAYLOAD = struct.unpack("<d", bytes.fromhex("0100000000f8ff7f"))[0]
INTS = [0, 1, -1, -2, 255, 2**31, 2**63 - 1, -(2**63), 2**63, -(2**63) - 1, 2**64, 2**200, -(2**200) + 1]
FLOATS = [0.0, -0.0, 1.5, math.inf, -math.inf, math.nan, NAN_WITH_PAYLOAD, 5e-324, 1.7976931348623157e308]
TEXTS = ["", "plain", "ümlaut", "日本語", "🙂", "\ud800", "a\udc80b", "\udbff\udfff", "&dev.host", "@plant", "x" * 300]


def sample_table():
    """A node table with every kind of value a registry holds; built in a
    function, so that only the table's own references keep its parts."""
    shared_list = [1, "two", 3.0]
    tree = OrvelNode({
        "host": "db", "port": 5432,
        "opts": {"ssl": True, "ratio": 0.25, "none": None},
        "tags": ("a", {"b": 1}, [{"c": 2}]),
        "cell": {"otype": "OrvelAttribute", "value": [1, 2]},
        "ref": "&etc.host", "alias": "@plant",
    })
    cell = members(tree)["cell"]
    watcher = OrvelAttribute("watcher", {"x": 1})
    watcher.monitor(cell)  # watcher observes cell
    cell.monitor(watcher)  # and cell observes watcher: a cycle
    loner = OrvelAttribute("loner")
    loner.attach(loner)  # a cell observing itself
    members(tree)["watcher"] = watcher
    members(tree)["loner"] = loner
    members(tree)["twice"] = shared_list
    members(tree)["again"] = shared_list
    members(tree)["pair"] = (shared_list, shared_list)
    members(tree)["has.dot and blank"] = "any text names a member"
    # Names that attribute access would send to the class: plain members here.
    members(tree)["__class__"] = "not a class"
    members(tree)["__dict__"] = {"not": "the table"}
    members(tree)["update"] = 1
    members(tree)["otype-like"] = {"otype": "Missing", "value": 1}  # a plain map, never a cell
    task = OrvelTask(7, {"cmd": "run", "args": shared_list}, "job", "ann", 3)
    task.mutex = False
    task.extra = "added later"
    plain = {
        "ints": INTS, "floats": FLOATS, "texts": TEXTS,
        "keys": {7: "int", -3: "negative", 2.5: "float", False: "bool", None: "none", "s": "str", 2**63 - 1: "max"},
        "tuples": ((), (1,), ((2,), [3])), "nested": [[[[]]]], "empty": {},
        "attrs": AttributeDict(a=1, nested={"b": 2}),
    }
    return {
        "dev": tree, "etc": OrvelNode({"host": "h"}), "var": OrvelNode(), "usr": OrvelNode(),
        "@job": task, "plain": plain, "number": 5, "text": "&dev.host", "none": None,
        "alias": tree,  # one tree under two names
        "sub": members(tree)["opts"],  # an OrvelObject of a tree, shared by the table
    }


# --------------------------------------------------------------- round trips


def test_round_trip_keeps_types_values_order_and_sharing():
    table = sample_table()
    data = encode(table)
    assert isinstance(data, bytes) and data.startswith(MAGIC)
    restored = decode(data)
    assert_same_graph(table, restored)
    # A restored table writes and reads back the same again.
    assert_same_graph(table, decode(encode(restored)))


def test_restored_trees_are_live_records():
    restored = decode(encode(sample_table()))
    tree = restored["dev"]
    assert type(tree) is OrvelNode and restored["alias"] is tree
    assert type(members(tree)["opts"]) is OrvelObject and restored["sub"] is members(tree)["opts"]
    assert tree.twice is tree.again and tree.pair[0] is tree.twice and tree.pair[1] is tree.twice
    assert restored["@job"].task["args"] is tree.twice
    # Cells come back with their observer links, cycle included.
    cell, watcher, loner = members(tree)["cell"], tree.watcher, tree.loner
    assert cell.observer == [watcher] and watcher.observed == [cell] and watcher._observed is cell
    assert watcher.observer == [cell] and cell.observed == [watcher]
    assert loner.observer == [loner]
    heard = []
    members(watcher)["_update"] = lambda: heard.append("watcher")
    cell.data = 9
    assert heard == ["watcher"] and cell.data == 9
    # Member names that the class also knows stay members; the class's own
    # operations and internals are untouched.
    assert type(tree) is OrvelNode and members(tree)["__class__"] == "not a class"
    assert members(tree)["__dict__"] == {"not": "the table"} and members(tree)["update"] == 1
    tree.update({"port": 1})
    assert tree.port == 1
    assert tree.todict()["cell"] == 9


def test_restore_runs_no_constructor():
    table = sample_table()
    restored = decode(encode(table))
    task = restored["@job"]
    assert type(task) is OrvelTask
    assert task.ctime == table["@job"].ctime  # the first construction's time
    assert task.mutex is False and task.extra == "added later"  # a constructor would set mutex
    assert list(members(task)) == ["tid", "name", "user", "priority", "system", "ctime", "task", "mutex", "extra"]
    # A map shaped like a cell stays a map: update() never ran on restore.
    assert members(restored["dev"])["otype-like"] == {"otype": "Missing", "value": 1}


@pytest.mark.parametrize("table", [
    {},
    {"dev": OrvelNode(), "etc": OrvelNode(), "var": OrvelNode(), "usr": OrvelNode()},
    {"x": 5, "y": [], "z": ""},
], ids=["empty", "standard nodes", "plain values"])
def test_small_tables_round_trip(table):
    assert_same_graph(table, decode(encode(table)))


# ------------------------------------------------------- what the writer refuses


class SubNode(OrvelNode):
    pass


class SubTask(OrvelTask):
    pass


class MyInt(int):
    pass


class MyStr(str):
    pass


def hooked_cell():
    cell = OrvelAttribute("c")
    cell.monitor(OrvelAttribute("other"), update=lambda: None)
    return cell


def own_member_attribute_dict():
    d = AttributeDict(a=1)
    members(d)["own"] = 2  # a member of its own, beside the entries
    return d


def odd_member_node():
    node = OrvelNode()
    members(node)[1] = "int member name"
    return node


@pytest.mark.parametrize("value, error", [
    (object(), TypeError),
    ({1, 2}, TypeError),
    (frozenset(), TypeError),
    (b"bytes", TypeError),
    (bytearray(b"x"), TypeError),
    (1j, TypeError),
    (range(3), TypeError),
    (len, TypeError),
    (OrvelNode, TypeError),
    (MyInt(3), TypeError),
    (MyStr("x"), TypeError),
    (OrderedDict(a=1), TypeError),
    (SubNode(), TypeError),
    (SubTask(1, {}), TypeError),
    (Identity(1), TypeError),
    (Task(), TypeError),
    (hooked_cell(), TypeError),  # the installed update hook is a function
    (own_member_attribute_dict(), TypeError),
    (odd_member_node(), TypeError),
    ({(1, 2): 3}, TypeError),
    ({frozenset(): 3}, TypeError),
    ({MyStr("k"): 3}, TypeError),
    ({2**64: 1}, ValueError),  # int keys stay within 64 bits
    ({-(2**63) - 1: 1}, ValueError),
], ids=lambda v: type(v).__name__)
def test_writer_refuses_what_the_reader_does_not_admit(value, error):
    # Anywhere in the table: at the root, inside a tree, inside a task map.
    tree = OrvelNode({"a": {}})
    members(members(tree)["a"])["b"] = [value]
    for table in ({"v": value}, {"dev": tree}, {"@t": OrvelTask(0, {"x": (value,)})}):
        with pytest.raises(error):
            encode(table)


def test_writer_refuses_a_tuple_that_contains_itself():
    items = []
    loop = (items,)
    items.append(loop)
    with pytest.raises(ValueError, match="contains itself"):
        encode({"v": loop})
    # A list that contains itself is a cycle the file can hold.
    again = []
    again.append(again)
    restored = decode(encode({"v": again}))["v"]
    assert restored[0] is restored


@pytest.mark.parametrize("table, error", [
    ([], TypeError),
    (OrderedDict(), TypeError),
    ({1: OrvelNode()}, TypeError),  # root node names are texts
])
def test_writer_refuses_a_table_that_is_not_a_node_table(table, error):
    with pytest.raises(error):
        encode(table)


def nested_lists(levels: int):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


def depth_of(value) -> int:
    depth = 0
    while isinstance(value, list):
        depth += 1
        value = value[0] if value else None
    return depth


def test_depth_cap_is_the_same_for_writer_and_reader():
    # The node table is level 1, so it holds MAX_DEPTH - 1 levels of lists.
    deepest = {"n": nested_lists(MAX_DEPTH - 1)}
    restored = decode(encode(deepest))
    assert depth_of(restored["n"]) == MAX_DEPTH - 1
    with pytest.raises(ValueError, match="nested deeper"):
        encode({"n": nested_lists(MAX_DEPTH)})
    # The same file one level deeper, written by hand, is refused on reading.
    body = table_of(key("n"), b"l\x01" * (MAX_DEPTH - 1) + b"l\x00")
    with pytest.raises(ValueError, match="nested deeper"):
        decode(frame(body, values=2 + MAX_DEPTH, ids=2))
    # Records count as levels too.
    node = OrvelNode()
    for _ in range(MAX_DEPTH):
        outer = OrvelNode()
        members(outer)["c"] = node
        node = outer
    with pytest.raises(ValueError, match="nested deeper"):
        encode({"n": node})


def test_value_cap_is_the_same_for_writer_and_reader():
    # The node table, the name "n" and the list are three values.
    items = [None] * (MAX_VALUES - 3)
    data = encode({"n": items})
    assert len(decode(data)["n"]) == MAX_VALUES - 3
    items.append(None)
    with pytest.raises(ValueError, match="more than"):
        encode({"n": items})
    del items
    with pytest.raises(ValueError, match="more than"):
        decode(data[:9] + struct.pack("<I", MAX_VALUES + 1) + data[13:])


@pytest.mark.threads
def test_encoding_while_other_threads_change_the_tree_never_crashes():
    node = OrvelNode({"items": []})
    members(node)["map"] = {}
    table = {"dev": node}
    stop = threading.Event()

    def churn():
        items, mapping = node.items, members(node)["map"]
        n = 0
        while not stop.is_set():
            items.append({"n": n, "t": "x" * (n % 7)})
            mapping[str(n % 50)] = [n]
            if len(items) > 200:
                del items[:100]
                mapping.clear()
            n += 1

    threads = [threading.Thread(target=churn) for _ in range(2)]
    for thread in threads:
        thread.start()
    try:
        for _ in range(200):
            restored = decode(encode(table))
            assert type(restored["dev"]) is OrvelNode
    finally:
        stop.set()
        for thread in threads:
            thread.join()


# ------------------------------------------------------------- hostile files


@pytest.fixture(scope="module")
def real_file():
    return encode(sample_table())


def test_pickle_payload_is_refused_without_running_it(tmp_path):
    marker = tmp_path / "ran"

    class Exploit:
        def __reduce__(self):
            return (os.system, (f"touch {marker}",))

    payloads = [
        pickle.dumps({"dev": Exploit()}),
        pickle.dumps({"dev": OrvelNode({"a": 1})}),  # even a harmless pickle is not a checkpoint
        MAGIC + b"\x01" + pickle.dumps({"dev": Exploit()}),
        frame(pickle.dumps({"dev": Exploit()})),
    ]
    for payload in payloads:
        with pytest.raises(ValueError):
            decode(payload)
    assert not marker.exists()


def test_every_truncation_is_refused(real_file):
    for size in range(len(real_file)):
        with pytest.raises(ValueError):
            decode(real_file[:size])


@pytest.mark.parametrize("data, message", [
    (b"", "not a checkpoint"),
    (MAGIC, "not a checkpoint"),
    (b"\x89VCKPT\n\r" + b"\x01" + bytes(8) + b"\xe4\x00", "not a checkpoint"),
    (frame(b"\xe4\x00", 1, 1, version=0), "unsupported version"),
    (frame(b"\xe4\x00", 1, 1, version=2), "unsupported version"),
    (frame(b"\xe4\x00", 1, 1, version=255), "unsupported version"),
    (frame(b"\xe4\x00", 1, 1) + b"\x00", "after the node table"),
    (frame(b"\xe4\x00", 2, 1), "values read"),
    (frame(b"\xe4\x00", 0, 0), "more values than"),
    (frame(b"\xe4\x00", 1, 0), "ids given"),
    (frame(b"\xe4\x00", 1, 2), "ids announced"),
    (frame(b"\xe4\x00", MAX_VALUES + 1, 1), "more than"),
    (frame(b"\xe4\x00", 3, 1), "announced in"),
    (frame(b"d\x00", 1, 0), "not a map"),  # the table always has an id
    (frame(b"\xec\x00", 1, 1), "not a map"),  # a list
    (frame(b"\xee\x00", 1, 1), "not a map"),  # an OrvelNode
    (frame(b"N"), "not a map"),
])
def test_damaged_or_foreign_headers_are_refused(data, message):
    with pytest.raises(ValueError, match=message):
        decode(data)


KNOWN_VALUE_TAGS = set(b"NFTiIfsSr") | {t | flag for t in b"ltdDOnak" for flag in (0, SHARED)}


def test_unknown_tags_are_refused():
    for tag in range(256):
        if tag in KNOWN_VALUE_TAGS:
            continue
        with pytest.raises(ValueError, match="unknown tag"):
            decode(frame(table_of(key("n"), bytes([tag]) + b"\x00" * 16)))
        # Nested inside a list inside a record.
        body = table_of(key("n"), b"n\x01" + key("m") + b"l\x02N" + bytes([tag]) + b"\x00" * 16)
        with pytest.raises(ValueError, match="unknown tag"):
            decode(frame(body))


@pytest.mark.parametrize("body, message", [
    # member names and map keys
    (table_of(b"i\x02", b"N"), "member name"),
    (table_of(b"N", b"N"), "member name"),
    (table_of(b"s\x01k", b"n\x01i\x02N"), "member name"),  # an int naming a record member
    (table_of(key("n"), b"d\x01l\x00N"), "not a plain value"),  # a list as a map key
    (table_of(key("n"), b"d\x01I\x09" + b"\x00" * 8 + b"\x01N"), "beyond 64 bits"),
    # back-references
    (table_of(key("n"), b"r\x05"), "unknown id"),
    (table_of(key("n"), b"r\x02"), "unknown id"),  # its own id, not given yet
    (table_of(key("n"), b"\xf4\x01r\x02"), "still being read"),  # a tuple inside itself
    (table_of(key("n"), b"d\x01r\x00N"), "not a plain value"),  # the table as a map key
    (table_of(b"r\x00", b"N"), "member name"),  # the table as a member name
    # lengths
    (table_of(key("n"), b"s" + varint(2**63) + b"x"), "exceeds"),
    (table_of(key("n"), b"S" + varint(2**40) + b"x"), "exceeds"),
    (table_of(key("n"), b"l" + varint(2**40) + b"N"), "exceeds"),
    (table_of(key("n"), b"d" + varint(2**62) + b"NN"), "exceeds"),
    (table_of(key("n"), b"I" + varint(2**50) + b"\x01"), "exceeds"),
    (table_of(key("n"), b"l" + b"\xff" * 10 + b"\x01"), "out of range"),
    (table_of(key("n"), b"l" + b"\xff" * 9 + b"\x02"), "out of range"),
    (table_of(key("n"), b"I\x00"), "empty integer"),
    (table_of(key("n"), b"f\x00\x00\x00"), "truncated"),
    (table_of(key("n"), b"s\x02\xff\xfe"), "can't decode"),  # not UTF-8
])
def test_malformed_bodies_are_refused(body, message):
    with pytest.raises(ValueError, match=message):
        decode(frame(body))


def test_counts_beyond_the_values_left_are_refused():
    # A list of a million items in a file that announces ten values.
    body = table_of(key("n"), b"l" + varint(1000) + b"N" * 2000)
    with pytest.raises(ValueError, match="exceeds the values left"):
        decode(frame(body, values=10, ids=2))


@pytest.mark.parametrize("step", [b"l\x01", b"d\x01i\x02", b"n\x01S\x01m", b"t\x01", b"D\x01N"],
                         ids=["lists", "maps", "records", "tuples", "attribute dicts"])
def test_deep_nesting_is_refused_cleanly(step):
    body = table_of(key("n"), step * 200_000 + b"N")
    with pytest.raises(ValueError, match="nested deeper"):
        decode(frame(body))


@pytest.mark.parametrize("tag, cls", [("n", OrvelNode), ("O", OrvelObject), ("a", OrvelAttribute), ("k", OrvelTask)])
def test_hostile_member_names_only_make_members(tag, cls):
    names = ["__class__", "__dict__", "__reduce__", "__setstate__", "__init__", "__del__", "data", "update"]
    body = bytes([ord("d") | SHARED]) + varint(1) + key("n") + bytes([ord(tag) | SHARED]) + varint(len(names))
    for name in names:
        body += key(name) + b"i\x02"
    restored = decode(frame(body, values=3 + 2 * len(names), ids=3 + len(names)))["n"]
    assert type(restored) is cls and restored.__class__ is cls
    assert members(restored) == dict.fromkeys(names, 1)
    if cls is OrvelAttribute:
        with pytest.raises(AttributeError):
            restored.data  # still the property, which reads the missing member _data
    if cls in (OrvelNode, OrvelObject):
        assert restored.update({"x": 2}) is None and members(restored)["x"] == 2


def test_random_damage_never_crashes(real_file):
    rng = random.Random(20240506)
    outcomes = set()
    for _ in range(4000):
        data = bytearray(real_file)
        for _ in range(rng.randint(1, 4)):
            position = rng.randrange(len(data))
            choice = rng.random()
            if choice < 0.6:
                data[position] = rng.randrange(256)
            elif choice < 0.8:
                del data[position]
            else:
                data.insert(position, rng.randrange(256))
        try:
            result = decode(bytes(data))
        except (ValueError, RecursionError) as error:
            outcomes.add(type(error).__name__)
        else:
            assert type(result) is dict
            outcomes.add("read")
    assert "ValueError" in outcomes
