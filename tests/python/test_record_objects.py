"""The record read straight from its Python objects: serialize_cycle's walk and
McapWriter.write_record, each against the JSON-text path it stands in for
(json.dumps, then serialize_cycle's or write_cycle's reading of the text)."""

import contextlib
import dataclasses
import enum
import json
import math
import os
import subprocess
import sys
from collections import OrderedDict
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from recording import wait_finished
from sanitizers import address_sanitizer_loaded

import kiv_rs
from cycle_records import CycleRecord, GuardResult, pick_place_record, record_dict

EXAMPLES = int(os.environ.get("KIV_RECORD_EXAMPLES", "60"))


class Layer(enum.IntEnum):
    L1 = 1
    L2 = 2


class Text(str):
    pass


class Number(float):
    pass


# Values json.dumps takes, the odd ones included: what the walk must hand to
# the text path (other key types, subclasses, enums, non-finite floats, lone
# surrogates, integers beyond 64 bits) beside the plain ones it reads itself.
scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(min_value=-(2**63), max_value=2**64 - 1), st.integers(),
    st.sampled_from([2**64, -(2**63) - 1, 2**1100]),
    st.floats(), st.sampled_from([0.1, -0.0, 5e-324, 1.7976931348623157e308, 1e16, 123456789.0]),
    st.text(max_size=6), st.sampled_from(["\ud800", "a\udc00", "caf\u00e9\t\"\\\x01", "\u20ac\U0001f600"]),
    st.sampled_from([Layer.L2, True, Text("sub"), Number(1.5)]),
)  # fmt: skip
keys = st.one_of(st.text(max_size=4), st.sampled_from(["a", "1", "layer"]), st.integers(-2, 2), st.none(),
                 st.booleans(), st.sampled_from([1.5, Layer.L1]))
json_values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.lists(inner, max_size=3).map(tuple),
        st.dictionaries(st.text(max_size=4), inner, max_size=4),
        st.dictionaries(keys, inner, max_size=3),
        st.dictionaries(st.text(max_size=3), inner, max_size=2).map(OrderedDict),
    ),
    max_leaves=12,
)


@st.composite
def records(draw):
    """A record dict, now and then with a field (of the record or of one of its
    guard results) replaced by an arbitrary value, or left out."""
    cycle = record_dict()
    if draw(st.booleans()):
        cycle["context_event"] = draw(json_values)
    for _ in range(draw(st.integers(0, 2))):
        target = cycle
        guards = [g for g in cycle.get("guard_results", ()) if isinstance(g, dict)] if isinstance(
            cycle.get("guard_results"), list) else []
        if guards and draw(st.booleans()):
            target = draw(st.sampled_from(guards))
        key = draw(st.sampled_from([*target, "extra"]))
        if draw(st.integers(0, 5)) == 0:
            target.pop(key, None)
        else:
            target[key] = draw(json_values)
    return cycle


def as_dataclass(cycle):
    """The CycleRecord instance whose asdict() is `cycle`, where it has one."""
    names = {f.name for f in dataclasses.fields(GuardResult)}
    guards = cycle.get("guard_results")
    if isinstance(guards, list):
        guards = [GuardResult(**g) if isinstance(g, dict) and set(g) == names else g for g in guards]
    try:
        return CycleRecord(**{**cycle, "guard_results": guards})
    except TypeError:
        return None


def outcome(call, *args):
    try:
        return "returned", call(*args)
    except Exception as error:  # what is compared is type and text
        return "raised", type(error), str(error)


@contextlib.contextmanager
def json_dumps_wrapped():
    """json.dumps replaced by a wrapper of itself: serialize_cycle then takes the text path."""
    original = json.dumps
    json.dumps = lambda *args, **kwargs: original(*args, **kwargs)
    try:
        yield
    finally:
        json.dumps = original


def serialize(value):
    return kiv_rs.SerializerBus().serialize_cycle(value)


def by_text_path(value):
    with json_dumps_wrapped():
        return outcome(serialize, value)


# ---- serialize_cycle --------------------------------------------------------------------------


@settings(max_examples=EXAMPLES * 4, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(records())
def test_walk_gives_what_the_text_path_gives(cycle):
    assert outcome(serialize, cycle) == by_text_path(cycle)


@settings(max_examples=EXAMPLES * 2, deadline=None)
@given(json_values)
def test_walk_agrees_on_any_value_as_the_record_or_inside_it(value):
    assert outcome(serialize, value) == by_text_path(value)
    cycle = record_dict()
    cycle["context_event"] = value
    cycle["guard_results"][1]["metadata"] = [value, {"v": value}]
    assert outcome(serialize, cycle) == by_text_path(cycle)


@settings(max_examples=EXAMPLES, deadline=None)
@given(records())
def test_dataclass_record_reads_as_its_asdict(cycle):
    instance = as_dataclass(cycle)
    if instance is None:
        return
    assert outcome(serialize, instance) == outcome(serialize, dataclasses.asdict(instance))


def test_dataclass_record_with_integer_enums_and_a_subclass():
    @dataclasses.dataclass
    class Tagged(GuardResult):
        note: str = "extra"

    instance = pick_place_record()
    instance.guard_results[1].layer = Layer.L1
    instance.guard_results.append(Tagged(1042, 1.0, "tagged", None, Layer.L2, 0, "PASS", "ok", 0.5, False, False, None))
    instance.latency_guards["tagged"] = 0.5
    messages = serialize(instance)
    assert messages == serialize(dataclasses.asdict(instance))
    assert b'"guard_name":"tagged","is_clamp":false,"is_violation":false,"latency_ms":0.5,"layer":2,' in messages["/kiv/L2"][-1]
    with json_dumps_wrapped():  # the asdict then json.dumps path
        assert serialize(instance) == messages


def test_dataclass_fields_changed_between_calls_are_read_anew():
    @dataclasses.dataclass
    class Guard(GuardResult):
        pass

    instance = pick_place_record()
    instance.guard_results[2] = Guard(**dataclasses.asdict(instance.guard_results[2]))
    first = serialize(instance)
    assert first == serialize(dataclasses.asdict(instance))
    Guard.__dataclass_fields__ = {k: v for k, v in Guard.__dataclass_fields__.items() if k != "metadata"}  # another dict
    second = serialize(instance)
    assert second == serialize(dataclasses.asdict(instance)) and second != first
    Guard.__dataclass_fields__.pop("fault_source")  # the same dict, changed in place
    assert serialize(instance) == serialize(dataclasses.asdict(instance)) != second


@pytest.mark.parametrize(
    "value",
    [
        Layer.L2, Text("x"), Number(2.5), {1: "int key"}, OrderedDict(a=1), 2**64, float("nan"), "\udfff",
        {"deep": [[[[[[[[[[]]]]]]]]]] * 13},
    ],
    ids=["IntEnum", "str subclass", "float subclass", "int key", "dict subclass", "2**64", "nan", "lone surrogate",
         "deep"],
)
def test_odd_values_take_the_text_path_with_its_outcome(value):
    cycle = record_dict()
    cycle["active_task"] = value
    cycle["context_event"] = {"v": value}
    assert outcome(serialize, cycle) == by_text_path(cycle)


def test_a_replaced_json_dumps_or_default_encoder_keeps_being_called(monkeypatch):
    cycle = record_dict()
    calls = []

    class Counting(json.JSONEncoder):
        def encode(self, value):
            calls.append(value)
            return super().encode(value)

    monkeypatch.setattr(json, "_default_encoder", Counting())
    expected = serialize(cycle)
    assert len(calls) == 1 and calls[0] is cycle
    monkeypatch.undo()

    monkeypatch.setattr(json.JSONEncoder, "iterencode", lambda self, o, _one_shot=False: iter(['{"cycle_id": 9}']))
    with pytest.raises(RuntimeError, match="^Missing or invalid obs_timestamp$"):
        serialize(cycle)
    monkeypatch.undo()
    assert serialize(cycle) == expected
    assert calls == [cycle]


def test_a_reloaded_json_module_is_its_own_function():
    script = (
        "import importlib, json, kiv_rs, sys; sys.path.insert(0, '.')\n"
        "from cycle_records import record_dict\n"
        "first = kiv_rs.SerializerBus().serialize_cycle(record_dict())\n"
        "importlib.reload(json.encoder); importlib.reload(json)\n"
        "assert kiv_rs.SerializerBus().serialize_cycle(record_dict()) == first\n"
        "print('same')\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                         cwd=Path(__file__).parent)
    assert run.stdout == "same\n", run.stderr


# ---- hostile objects ----------------------------------------------------------------------------


class Hostile:
    """Raises from every hook a walk might be tempted to call."""

    def __eq__(self, other):
        raise RuntimeError("eq")

    def __hash__(self):
        raise RuntimeError("hash")

    def __index__(self):
        raise RuntimeError("index")

    def __float__(self):
        raise RuntimeError("float")


class RaisingInt(int):
    def __index__(self):
        raise RuntimeError("index")

    def __repr__(self):
        raise RuntimeError("repr")


class MutatingDict(dict):
    """A dict subclass whose items() (which json.dumps calls) changes `victim`."""

    def __init__(self, victim, *args):
        super().__init__(*args)
        self.victim = victim

    def items(self):
        if isinstance(self.victim, dict):
            self.victim.update({f"grown{i}": i for i in range(40)})
        else:
            self.victim.clear()
        return super().items()


def hostile_records():
    looped_list = []
    looped_list.append(looped_list)
    looped = record_dict()
    looped["guard_results"][0]["metadata"] = {"back": looped}
    with_hostile = record_dict()
    with_hostile["context_event"] = {"x": Hostile()}
    keyed = record_dict()
    keyed["obs_channels"] = {(1, 2): [0.5]}
    subclass_int = record_dict()
    subclass_int["cycle_id"] = RaisingInt(3)
    subclass_int["context_event"] = RaisingInt(4)
    grows_record = record_dict()
    grows_record["obs_channels"] = MutatingDict(grows_record, {"f": [1.0]})
    empties_guards = record_dict()
    empties_guards["guard_results"][1]["metadata"] = MutatingDict(empties_guards["guard_results"], {"a": 1})
    return {"self-looped list": {**record_dict(), "context_event": looped_list}, "self-looped record": looped,
            "raising hooks": with_hostile, "tuple key": keyed, "int subclass": subclass_int, "items() grows the record": grows_record,
            "items() empties guard_results": empties_guards}


@pytest.mark.parametrize("name", list(hostile_records()))
def test_hostile_values_never_crash_and_fail_as_the_text_path_fails(name, tmp_path):
    cycle = hostile_records()[name]
    assert outcome(serialize, cycle) == by_text_path(hostile_records()[name])  # fresh: items() changes them
    cycle = hostile_records()[name]
    # write_record: refused where json.dumps refuses, and otherwise the same file as write_cycle.
    text = outcome(json.dumps, hostile_records()[name])
    writer = kiv_rs.McapWriter()
    writer.start(str(tmp_path / "objects.mcap"))
    result = outcome(writer.write_record, cycle)
    writer.stop()
    if text[0] == "raised":
        assert result[:2] == ("raised", ValueError)
    else:
        assert result == ("returned", 0)
        expected, _ = recorded(tmp_path / "text.mcap", [text[1]], lambda w, t: w.write_cycle(t))
        assert wait_finished(tmp_path / "objects.mcap") == expected


def test_dict_mutated_by_a_dataclass_field_read_does_not_crash():
    instance = pick_place_record()
    channels = instance.obs_channels

    class Sneaky(CycleRecord):
        def __getattribute__(self, name):
            if name == "latency_stages":
                channels.clear()
                channels.update({f"k{i}": [float(i)] for i in range(50)})
            return object.__getattribute__(self, name)

    sneaky = Sneaky(**{f.name: getattr(instance, f.name) for f in dataclasses.fields(CycleRecord)})
    for call in (serialize, kiv_rs.McapWriter().write_record):
        result = outcome(call, sneaky)
        assert result[0] == "returned" or result[1] in (RuntimeError, ValueError), result


LEAK_SCRIPT = r"""
import json, sys
sys.path.insert(0, ".")
import kiv_rs
from cycle_records import record_dict, pick_place_record

def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * 4096

bus, writer = kiv_rs.SerializerBus(), kiv_rs.McapWriter()
looped = record_dict(); looped["context_event"] = [looped]
unserializable = record_dict(); unserializable["context_event"] = {"x": object()}
bad_field = record_dict(); bad_field["guard_results"][2]["layer"] = "two"
bad_instance = pick_place_record(); bad_instance.guard_results[1].decision = -1
calls = [(bus.serialize_cycle, looped), (bus.serialize_cycle, unserializable), (bus.serialize_cycle, bad_field),
         (writer.write_record, looped), (writer.write_record, unserializable), (writer.write_record, bad_field),
         (writer.write_record, bad_instance), (writer.write_record, record_dict())]
def fail_all(rounds):
    for _ in range(rounds):
        for call, argument in calls:
            try:
                call(argument)
            except (TypeError, ValueError, RuntimeError):
                pass
            else:
                raise AssertionError("accepted")
fail_all(500)
before = resident_bytes()
fail_all(int(sys.argv[1]) // len(calls))
print(resident_bytes() - before)
"""


@pytest.mark.skipif(address_sanitizer_loaded(), reason="ASan's quarantine grows resident memory by design")
def test_failing_calls_leak_nothing():
    rounds = int(os.environ.get("KIV_LEAK_CALLS", "40000"))
    run = subprocess.run([sys.executable, "-c", LEAK_SCRIPT, str(rounds)], capture_output=True, text=True,
                         timeout=300, cwd=Path(__file__).parent)
    assert run.returncode == 0, run.stderr
    assert int(run.stdout) < 1 << 20  # a leak of even 100 bytes a call would show as 4 MB


# ---- write_record -------------------------------------------------------------------------------


def test_write_record_face():
    import inspect

    assert str(inspect.signature(kiv_rs.McapWriter.write_record)) == "(self, /, record)"
    assert kiv_rs.McapWriter.write_record.__doc__.startswith("Write a complete cycle to MCAP, read straight from")
    with pytest.raises(RuntimeError, match="^McapWriter not started$"):
        kiv_rs.McapWriter().write_record(record_dict())


def guard_changed(index, **changes):
    cycle = record_dict()
    cycle["guard_results"][index].update(changes)
    return cycle


def record_changed(**changes):
    return {**record_dict(), **changes}


@pytest.mark.parametrize(
    ("cycle", "message"),
    [
        (guard_changed(2, layer=1.5), "guard_results[2].layer: invalid type: floating point `1.5`, expected u32"),
        (guard_changed(0, layer=-1), "guard_results[0].layer: invalid value: integer `-1`, expected u32"),
        (guard_changed(1, is_clamp=None), "guard_results[1].is_clamp: invalid type: null, expected a boolean"),
        (record_changed(cycle_id=2**64), "cycle_id: invalid type: floating point `18446744073709552000.0`, expected u64"),
        (record_changed(obs_timestamp=math.inf), "obs_timestamp: invalid value: floating point `inf`, expected a finite number"),
        (record_changed(active_boundaries=["a", 3]), "active_boundaries[1]: invalid type: integer `3`, expected a string"),
        (record_changed(obs_channels={"f": [0.5, "x"]}), "obs_channels.f[1]: invalid type: string \"x\", expected f64"),
        (record_changed(active_task="\ud800"), "active_task: invalid value: string with a lone surrogate, expected valid Unicode"),
        ({k: v for k, v in record_dict().items() if k != "was_clamped"}, "missing field `was_clamped`"),
        ([1, 2], "invalid length 2, expected struct CycleRecordData with 32 elements"),
        (None, "invalid type: null, expected struct CycleRecordData"),
    ],
)  # fmt: skip
def test_write_record_names_the_field_and_what_was_expected(cycle, message, tmp_path):
    writer = kiv_rs.McapWriter()
    writer.start(str(tmp_path / "refused.mcap"))
    with pytest.raises(ValueError) as raised:
        writer.write_record(cycle)
    assert str(raised.value) == f"Failed to read CycleRecord: {message}"
    assert writer.current_sequence() == 0
    with pytest.raises(ValueError):
        writer.write_cycle(json.dumps(cycle))  # the text path refuses it too
    writer.stop()


def test_write_record_refuses_what_json_dumps_refuses_with_it_as_cause(tmp_path):
    writer = kiv_rs.McapWriter()
    writer.start(str(tmp_path / "refused.mcap"))
    with pytest.raises(ValueError) as raised:
        writer.write_record(record_changed(context_event={"raw": b"bytes"}))
    assert str(raised.value) == "Failed to read CycleRecord: context_event.raw: Object of type bytes is not JSON serializable"
    assert isinstance(raised.value.__cause__, TypeError)
    writer.stop()


def recorded(path, cycles, write):
    """The file made of `cycles`, each written with `write`; the outcome of each."""
    writer = kiv_rs.McapWriter()
    writer.start(str(path))
    outcomes = []
    for cycle in cycles:
        try:
            outcomes.append(write(writer, cycle))
        except (TypeError, ValueError) as error:
            outcomes.append(type(error))
    writer.stop()
    return wait_finished(path), outcomes


def write_as_text(writer, cycle):
    source = dataclasses.asdict(cycle) if dataclasses.is_dataclass(cycle) else cycle
    try:
        text = json.dumps(source)
    except (TypeError, ValueError):
        raise ValueError("json.dumps refused it") from None
    return writer.write_cycle(text)


@settings(max_examples=EXAMPLES // 2, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(records(), min_size=1, max_size=6), st.booleans())
def test_write_record_writes_the_bytes_of_write_cycle(tmp_path_factory, cycles, as_instances):
    tmp_path = tmp_path_factory.mktemp("recordings")  # one per example: files are polled until finished
    if as_instances:
        cycles = [as_dataclass(c) or c for c in cycles]
    frame = {"camera_name": "wrist", "timestamp": 1.0, "width": 2, "height": 1, "data": [0, 128, 255]}
    cycles.append(dataclasses.replace(pick_place_record(), image_data=[frame]))
    expected, expected_outcomes = recorded(tmp_path / "text.mcap", cycles, write_as_text)
    actual, outcomes = recorded(tmp_path / "objects.mcap", cycles, lambda w, c: w.write_record(c))
    assert outcomes == expected_outcomes
    assert actual == expected
