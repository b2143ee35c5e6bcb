"""Pickle and copy of the four classes: what comes back behaves bit for bit like the original, is
independent of it, and survives a new process; a state that is not one vorn wrote is refused (the exact
texts are in test_errors.py), never a crash.

The classes report __module__ "builtins", so each __reduce__ hands pickle the private module function
vorn._rebuild with the class name and a bytes state.
"""

import copy
import os
import pickle
import random
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import vorn
from states import crc32c, fields, sealed, unchecked

Q = vorn.RaBitQQuantizer
QV = vorn.QuantizedVector
TQ = vorn.TernaryQuantizer
TV = vorn.TernaryVector

D = 12
RNG = np.random.default_rng(7)
TRAINING = RNG.standard_normal((20, D)).astype(np.float32)
PROBES = RNG.standard_normal((4, D)).astype(np.float32)


def fitted(quantizer, data=TRAINING):
    quantizer.fit(np.ascontiguousarray(data))
    return quantizer


def centred(quantizer, centroid):
    quantizer.set_centroid(centroid)
    return quantizer


# ---- the objects, each with what it must keep: behaviour read through the public surface only


def f32_bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


def record_behaviour(record):
    """Every attribute (floats by their bits), and the estimates two quantizers give for it."""
    floats = [record.delta, record.vl, record.f_add, record.f_rescale, record.f_error, record.residual_norm]
    estimates = [q.approximate_l2_sqr(p, record) for q in JUDGES[record.dimension] for p in PROBES[:, : record.dimension]]
    return (record.dimension, record.ex_bits, f32_bits(floats), record.binary_codes, record.extended_codes,
            record.codes, repr(record), f32_bits(estimates))


def rabitq_behaviour(quantizer):
    """The codes and estimates it gives for the probes."""
    records = [quantizer.quantize(p) for p in PROBES]
    estimates = [quantizer.approximate_distance(p, r) for p in PROBES for r in records]
    return [record_behaviour(r) for r in records], f32_bits(estimates), repr(quantizer)


def ternary_record_behaviour(record):
    others = [TQ(record.dimension, 0.1, -0.1).quantize(p[: record.dimension]) for p in PROBES]
    kernels = [(vorn.ternary_inner_product(record, o), vorn.ternary_hamming(record, o),
                f32_bits([vorn.ternary_cosine_similarity(record, o)])) for o in others]
    return (record.dimension, record.to_list(), f32_bits([record.original_norm, record.sparsity]),
            record.memory_bytes, repr(record), kernels,
            f32_bits([vorn.ternary_asymmetric_cosine_distance(p[: record.dimension], record) for p in PROBES]))


def ternary_behaviour(quantizer):
    return [ternary_record_behaviour(quantizer.quantize(p)) for p in PROBES], repr(quantizer)


# Two quantizers of each dimension in use that score the records.
JUDGES = {d: [Q(d, 3), fitted(Q(d, 4, 8), TRAINING[:, :d])] for d in (1, 5, D)}

OBJECTS = {
    # QuantizedVector: every code layout, with and without a centroid, the smallest dimension.
    **{f"record {bits} bits": (lambda b=bits: fitted(Q(D, 11, b)).quantize(PROBES[0]), record_behaviour)
       for bits in range(1, 9)},
    "record of a centre": (lambda: centred(Q(D, 2), PROBES[1]).quantize(PROBES[1]), record_behaviour),
    "record of dimension 1": (lambda: Q(1, 5, 3).quantize([2.5]), record_behaviour),
    "record of NaN": (lambda: Q(D, 5).quantize([float("nan")] * D), record_behaviour),
    # RaBitQQuantizer: without centroid, fitted, centroid set, extreme seeds and bit counts.
    "quantizer": (lambda: Q(D, 1), rabitq_behaviour),
    "quantizer fitted": (lambda: fitted(Q(D, 2**64 - 1, 8)), rabitq_behaviour),
    "quantizer with centroid": (lambda: centred(Q(D, 0, 1), PROBES[2]), rabitq_behaviour),
    # TernaryVector: fitted and plain codes, dimension 0.
    "ternary record": (lambda: fitted(TQ(D, target_sparsity=0.5)).quantize(PROBES[0]), ternary_record_behaviour),
    "ternary record 5": (lambda: TQ(5, 0.5, -0.5, False).quantize([1.0, -1.0, 0.0, 1.0, -1.0]),
                         ternary_record_behaviour),
    "ternary record of dimension 0": (lambda: TQ(0).quantize([]), ternary_record_behaviour),
    # TernaryQuantizer: every combination of fitted lists, crossed and NaN thresholds.
    "ternary quantizer": (lambda: TQ(D), ternary_behaviour),
    "ternary quantizer fitted, no target": (lambda: fitted(TQ(D, 0.2, -0.2)), ternary_behaviour),
    "ternary quantizer fitted, target": (lambda: fitted(TQ(D, target_sparsity=0.5)), ternary_behaviour),
    "ternary quantizer fitted, raw": (lambda: fitted(TQ(D, normalize=False, target_sparsity=0.7)), ternary_behaviour),
    "ternary quantizer, odd thresholds": (lambda: TQ(D, float("nan"), 0.5, np.bool_(False), float("inf")),
                                          ternary_behaviour),
}

COPIES = {
    **{f"pickle protocol {p}": (lambda obj, p=p: pickle.loads(pickle.dumps(obj, protocol=p)))
       for p in range(pickle.HIGHEST_PROTOCOL + 1)},
    "copy.copy": copy.copy,
    "copy.deepcopy": copy.deepcopy,
}


@pytest.mark.parametrize("how", list(COPIES))
@pytest.mark.parametrize("name", list(OBJECTS))
def test_copies_behave_bit_for_bit_like_the_original(name, how):
    make, behaviour = OBJECTS[name]
    original = make()
    restored = COPIES[how](original)
    assert type(restored) is type(original)
    assert restored is not original
    assert behaviour(restored) == behaviour(original)


def test_reduce_names_the_private_rebuild_function():
    record = Q(D, 1).quantize(PROBES[0])
    rebuild, (class_name, state) = record.__reduce__()
    assert rebuild is vorn._rebuild
    assert (class_name, type(state), state[0]) == ("QuantizedVector", bytes, 2)  # format version 2
    assert state[-4:] == crc32c(state[:-4]).to_bytes(4, "little")  # sealed with its CRC-32C
    assert vorn._rebuild.__module__ == "vorn" and vorn._rebuild.__text_signature__ == "(class_name, state)"
    assert "_rebuild" not in vorn.__all__
    assert b"vorn" in pickle.dumps(record) and b"builtins" not in pickle.dumps(record)
    for cls in (Q, QV, TQ, TV):
        assert cls.__reduce__.__text_signature__ == "($self, /)"


def test_a_restored_quantizer_is_independent_of_the_original():
    original = fitted(Q(D, 9))
    restored = copy.deepcopy(original)
    before = rabitq_behaviour(original)
    restored.set_centroid(PROBES[3])
    assert rabitq_behaviour(original) == before
    original.fit(TRAINING[:3])
    assert rabitq_behaviour(restored) == rabitq_behaviour(centred(Q(D, 9), PROBES[3]))

    ternary = fitted(TQ(D, target_sparsity=0.5))
    ternary_copy = copy.copy(ternary)
    before = ternary_behaviour(ternary)
    ternary_copy.fit(TRAINING[::-1] * 3)
    assert ternary_behaviour(ternary) == before
    assert ternary_behaviour(ternary_copy) != before


def test_a_restored_record_outlives_the_original_and_its_quantizer():
    quantizer = fitted(Q(D, 4))
    record = quantizer.quantize(PROBES[0])
    expected = record_behaviour(record)
    state = pickle.dumps(record)
    del record, quantizer
    assert record_behaviour(pickle.loads(state)) == expected


def test_a_new_process_restores_the_same_codes():
    """The rotation is rebuilt from the seed in the other process: its codes are this process's."""
    quantizer = fitted(Q(D, 2026, 5))
    ternary = fitted(TQ(D, target_sparsity=0.6))
    payload = pickle.dumps((quantizer, ternary, PROBES))
    code = (
        "import pickle, sys\n"
        "q, t, probes = pickle.loads(sys.stdin.buffer.read())\n"
        "sys.stdout.buffer.write(pickle.dumps(([q.quantize(p) for p in probes], [t.quantize(p) for p in probes])))\n"
    )
    run = subprocess.run([sys.executable, "-c", code], input=payload, capture_output=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    records, ternary_records = pickle.loads(run.stdout)
    assert [record_behaviour(r) for r in records] == [record_behaviour(quantizer.quantize(p)) for p in PROBES]
    assert [ternary_record_behaviour(r) for r in ternary_records] == [
        ternary_record_behaviour(ternary.quantize(p)) for p in PROBES]


def test_a_quantizer_of_huge_dimension_without_fitted_lists_round_trips():
    """The dimension of a ternary quantizer allocates nothing until it is fitted."""
    huge = TQ(2**62)
    restored = pickle.loads(pickle.dumps(huge))
    assert repr(restored) == "TernaryQuantizer(dimension=4611686018427387904)"
    with pytest.raises(ValueError, match="dimension mismatch: expected 4611686018427387904, got 1"):
        restored.quantize([1.0])


class CallsBack:
    """A training value whose conversion calls back into the quantizer being fitted."""

    def __init__(self, callback):
        self.callback = callback
        self.errors = []

    def __float__(self):
        try:
            self.callback()
        except RuntimeError as error:
            self.errors.append(str(error))
        return 1.0


@pytest.mark.parametrize("quantizer", [Q(2, 1), TQ(2)], ids=["rabitq", "ternary"])
def test_pickling_takes_a_shared_borrow(quantizer):
    """A quantizer being fitted cannot be pickled half-changed."""
    element = CallsBack(lambda: pickle.dumps(quantizer))
    quantizer.fit([element, 0.0], 1)
    assert element.errors == ["Already mutably borrowed"]
    assert pickle.loads(pickle.dumps(quantizer)).__reduce__() == quantizer.__reduce__()


# ---- malformed states: every truncation and every flipped bit is refused at once; changes sealed with a
# fresh checksum (what a hostile writer could send) are refused or load exactly


def state_of(obj):
    return obj.__reduce__()[1]


def centred_quantizer():
    return centred(Q(5, 8, 3), [0.5, -1.0, 2.0, 0.0, 1.0])


# For RaBitQ only a quantizer with a centroid gets sealed random changes: there the state's length pins
# the dimension, while a changed dimension of a state without one may legitimately ask for a rotation of
# up to 2^16 dimensions (hours of work). Truncations and flipped bits are refused for every state.
MALFORMED = {
    "record": (lambda: Q(13, 3, 4).quantize(np.arange(13, dtype=np.float32)), True),
    "record 1 bit": (lambda: Q(9, 3, 1).quantize(np.arange(9, dtype=np.float32)), True),
    "quantizer with centroid": (centred_quantizer, True),
    "quantizer without centroid": (lambda: Q(16, 8, 3), False),
    "ternary record": (lambda: TQ(11, 0.1, -0.1).quantize(PROBES[0][:11]), True),
    "ternary quantizer": (lambda: fitted(TQ(5, target_sparsity=0.5), TRAINING[:, :5]), True),
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_every_truncation_and_flipped_bit_is_refused_before_anything_is_built(name):
    """The checksum is checked first, so no flipped bit can announce work: one flip of the dimension of
    the d = 16 quantizer would otherwise ask for a rotation of d = 16,400 (minutes to build)."""
    class_name, state = state_of(MALFORMED[name][0]())
    for length in range(len(state)):
        with pytest.raises(ValueError, match=f"^invalid {class_name} state: "):
            vorn._rebuild(class_name, state[:length])
    envelope = f"^invalid {class_name} state: (checksum mismatch|format version [0-9]+, expected 1 or 2)$"
    for bit in range(8 * len(state)):
        flipped = bytearray(state)
        flipped[bit // 8] ^= 1 << (bit % 8)
        with pytest.raises(ValueError, match=envelope):
            vorn._rebuild(class_name, bytes(flipped))


@pytest.mark.parametrize("name", [name for name, (_, sealed_changes) in MALFORMED.items() if sealed_changes])
def test_sealed_changes_are_refused_or_load_exactly(name):
    class_name, state = state_of(MALFORMED[name][0]())
    data = fields(state)
    rng = random.Random(name)
    accepted = 0
    for _ in range(300):
        mutated = bytearray(data)
        for _ in range(rng.randint(1, 3)):
            mutated[rng.randrange(1, len(mutated))] ^= rng.randint(1, 255)  # the version byte stays
        resealed = sealed(mutated)
        try:
            restored = vorn._rebuild(class_name, resealed)
        except ValueError:
            continue
        accepted += 1
        assert state_of(restored) == (class_name, resealed)  # nothing dropped, nothing changed
    assert accepted > 0  # changed float fields are valid states


# ---- states of format version 1, written before the checksum, still load

# What the version-1 writer gave for the objects below (dimension 5 each).
VERSION_1 = {
    "RaBitQQuantizer": "0105000000000000000800000000000000030000000000010000003f000080bf00000040000000000000803f",
    "QuantizedVector": "0105000000020000008063a03f10578cc0ff3f2d427e5d22c0b8adb13f6199d240026d03",
    "TernaryQuantizer": "0105000000000000009a99993e9a9999be01010000003f0101000000c0000080bf000000000000803f000000402e"
                        "f9e4be2ef9e43e2ef9e4be2ef9e43e2ef9e4be2ef9e43e2ef9e4be2ef9e43e2ef9e4be2ef9e43e",
    "TernaryVector": "0105000000000000006f45af400002",
}
V1_VECTOR = [1.0, 2.0, -3.0, 0.25, 4.0]
V1_TERNARY_VECTOR = [1.0, -2.0, 0.0, 3.0, -4.0]


def test_version_1_states_load_and_behave_as_before():
    loaded = {name: vorn._rebuild(name, bytes.fromhex(state)) for name, state in VERSION_1.items()}
    quantizer, record = loaded["RaBitQQuantizer"], loaded["QuantizedVector"]
    assert record_behaviour(quantizer.quantize(V1_VECTOR)) == record_behaviour(record)
    assert record.codes == [1, 7, 2, 1, 3]
    assert f32_bits([quantizer.approximate_l2_sqr([0.0] * 5, record)]) == f32_bits([28.77912712097168])
    ternary, ternary_record = loaded["TernaryQuantizer"], loaded["TernaryVector"]
    assert ternary.quantize(V1_TERNARY_VECTOR).to_list() == ternary_record.to_list() == [0, 0, 0, 0, -1]
    assert ternary.quantize([0.5] * 5).to_list() == [1, 0, 0, 0, 0]
    # Saved again, each is its old fields in the current format.
    for name, obj in loaded.items():
        old = bytes.fromhex(VERSION_1[name])
        assert state_of(obj) == (name, sealed(b"\x02" + old[1:]))


@pytest.mark.parametrize("name", list(OBJECTS))
def test_the_version_1_form_of_every_state_loads(name):
    make, behaviour = OBJECTS[name]
    original = make()
    class_name, state = state_of(original)
    assert behaviour(vorn._rebuild(class_name, unchecked(state))) == behaviour(original)


# ---- Ctrl-C while a rotation is built


INTERRUPTED_CHILD = """
import sys, vorn
how, state = sys.argv[1], bytes.fromhex(sys.argv[2])
build = {"construct": lambda: vorn.RaBitQQuantizer(8192, 1),
         "unpickle": lambda: vorn._rebuild("RaBitQQuantizer", state)}[how]
print("building", flush=True)
try:
    build()
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
# Nothing is left half-built: the module works on.
print(repr(vorn.RaBitQQuantizer(4, 1)), flush=True)
"""


@pytest.mark.parametrize("how", ["construct", "unpickle"])
def test_ctrl_c_interrupts_a_large_rotation_promptly(how):
    """Building the 8192-dimensional rotation takes about 20 s on a 2-core AMD EPYC (longer under
    sanitizers or emulation); the construction asks for pending signals every few milliseconds, so
    SIGINT one second in raises KeyboardInterrupt at once instead of after the work."""
    small = fields(state_of(Q(16, 1))[1])
    big = sealed(small[:1] + (8192).to_bytes(8, "little") + small[9:])  # the same state, announcing d = 8192
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, how, big.hex()], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline() == "building\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=120)
        answered = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert (out, child.returncode) == ("KeyboardInterrupt\nRaBitQQuantizer(dimension=4, total_bits=4)\n", 0), err
    # Well under the 18 s the construction takes on its own, with room for a machine busy with builds.
    assert answered < 10.0
